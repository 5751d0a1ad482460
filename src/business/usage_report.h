// The resource usage report sent with each status report: CPU, disk and memory usage as the
// platform reads them.
//
//   business::PCUsage usage = business::GetPCUsage();  // blocks for the 5 s CPU sampling window
//   if (!usage.status.ok()) return;  // already logged; nothing to report this time
//   send(usage.text);  // "cpu: 12.50%;磁盘使用率: 40.00%;内存使用率: 61.25%"
//
// Along the way a readable breakdown is printed to standard output.
#pragma once

#include <string>

#include "util/error.h"

namespace business {

struct PCUsage {
  std::string text;  // empty when a reading failed
  util::Status status;
};

// Samples per-processor CPU load over the five-second window, then reads disk and memory usage
// (util/usage.h). A failed reading is logged at error level and returned; it never ends the
// process.
PCUsage GetPCUsage();

}  // namespace business
