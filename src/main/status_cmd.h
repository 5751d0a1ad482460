// `oriqsteward status`: asks the running agent for /status.json over loopback on the configured
// web console port and prints it as short aligned lines for a terminal.
//
//   if (args[0] == "status") return main_pkg::StatusCommand();
//
// Exit status as the LSB status actions have it: 0 when the agent answered, 3 when nothing
// answered (not running), 4 when something answered but not with the status object.
#pragma once

#include <string>

#include "util/json.h"

namespace main_pkg {

inline constexpr int kStatusRunning = 0;
inline constexpr int kStatusNotRunning = 3;
inline constexpr int kStatusUnknown = 4;

// Runs the command; returns the exit status. Logs nothing and writes no file.
int StatusCommand();

// The status object as "name  value" lines, names aligned; listeners one line each.
std::string FormatStatus(const util::json::OrderedJson& doc);

}  // namespace main_pkg
