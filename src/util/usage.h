// The machine's resource figures the status report is made of: per-processor CPU load over a
// five-second window, usage of the file system holding "/", and memory usage.
//
//   std::vector<double> cpus;
//   util::Status st = util::SampleCpuPercents(&cpus);  // blocks for the window (a scaled timer)
//   util::DiskUsage disk;
//   if (st.ok()) st = util::ReadDiskUsage(&disk);
//
// The figures come from /proc/stat, statvfs("/") and /proc/meminfo (usage_posix.cc). On Windows
// (usage_windows.cc) GetSystemTimes, GetDiskFreeSpaceExW on the system drive and
// GlobalMemoryStatusEx give them, handed over in the same forms so that one computation serves
// both: GetSystemTimes knows only the machine as a whole, which makes a single "cpu0" line.
// Tests replace those sources with SetStatSourcesForTesting (util/testing.h). How they are worded
// for the platform is business/usage_report.h.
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

// This system's sources (usage_posix.cc, usage_windows.cc).
StatSources SystemStatSources();

// The lines of /proc/stat and /proc/meminfo that stand for the Windows figures: one "cpu0" line
// from GetSystemTimes' 100 ns counts (kernel time includes idle time), and the physical memory in
// bytes, where available memory (standby pages included) counts as free.
std::string CpuLineOfSystemTimes(uint64_t idle, uint64_t kernel, uint64_t user);
std::string MemInfoOfPhysical(uint64_t total, uint64_t available);

}  // namespace util
