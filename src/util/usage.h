// The resource usage report sent with each status report: CPU, disk and memory usage.
//
//   util::PCUsage usage = util::GetPCUsage();  // blocks for the 5 s CPU sampling window
//   if (!usage.status.ok()) return;            // already logged; nothing to report this time
//   send(usage.text);  // "cpu: 12.50%;磁盘使用率: 40.00%;内存使用率: 61.25%"
//
// Along the way a readable breakdown is printed to standard output. The figures come from
// /proc/stat, statvfs("/") and /proc/meminfo; tests replace those sources with
// SetStatSourcesForTesting.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/error.h"

namespace util {

struct PCUsage {
  std::string text;  // empty when a reading failed
  Status status;
};

// Samples per-processor CPU load over the five-second window (a scaled timer), then reads disk and
// memory usage. A failed reading is logged at error level and returned; it never ends the process.
PCUsage GetPCUsage();

// Block counts of the file system that holds "/", as statvfs reports them.
struct FsBlocks {
  uint64_t frsize = 0;  // fragment size: the unit of the counts below
  uint64_t blocks = 0;
  uint64_t bfree = 0;
  uint64_t bavail = 0;  // free blocks available to unprivileged users
};

// Where GetPCUsage reads its figures; each reader fills its output or returns an error.
struct StatSources {
  std::function<Status(std::string*)> ProcStat;  // text of /proc/stat
  std::function<Status(FsBlocks*)> RootFs;       // statvfs("/")
  std::function<Status(std::string*)> MemInfo;   // text of /proc/meminfo
};

// Replaces the system statistics (tests); std::nullopt restores the real ones.
void SetStatSourcesForTesting(std::optional<StatSources> sources);

}  // namespace util
