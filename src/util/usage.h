// The machine's resource figures the status report is made of: per-processor CPU load over a
// five-second window, usage of the file system holding "/", and memory usage.
//
//   std::vector<double> cpus;
//   util::Status st = util::SampleCpuPercents(&cpus);  // blocks for the window (a scaled timer)
//   util::DiskUsage disk;
//   if (st.ok()) st = util::ReadDiskUsage(&disk);
//
// The figures come from /proc/stat, statvfs("/") and /proc/meminfo; tests replace those sources
// with SetStatSourcesForTesting (util/testing.h). How they are worded for the platform is
// business/usage_report.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace util {

// The busy share of each processor ("cpu0", "cpu1", ... in the kernel's order) over the
// five-second window, in percent; iowait counts as idle.
Status SampleCpuPercents(std::vector<double>* percents);

// Bytes of the file system holding "/". used + free is what unprivileged users can fill, so
// usedPercent is used / (used + free), 0 for a file system of no blocks.
struct DiskUsage {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t free = 0;  // available to unprivileged users
  double usedPercent = 0;
};
Status ReadDiskUsage(DiskUsage* out);

// Bytes of memory; buffers, page cache and reclaimable slab count as not used.
struct MemoryUsage {
  uint64_t total = 0;
  uint64_t used = 0;
  uint64_t free = 0;
  double usedPercent = 0;
};
Status ReadMemoryUsage(MemoryUsage* out);

// Block counts of the file system that holds "/", as statvfs reports them.
struct FsBlocks {
  uint64_t frsize = 0;  // fragment size: the unit of the counts below
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;  // free blocks available to unprivileged users
};

// Where the figures are read from; each reader fills its output or returns an error.
struct StatSources {
  std::function<Status(std::string*)> procStat;  // text of /proc/stat
  std::function<Status(FsBlocks*)> rootFs;       // statvfs("/")
  std::function<Status(std::string*)> memInfo;   // text of /proc/meminfo
};

}  // namespace util
