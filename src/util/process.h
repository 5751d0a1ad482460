// Starting other programs: an argument vector, never a shell. A program name without "/" is looked
// up on PATH. Descriptors of the agent (listening sockets, log files) are not inherited.
//
//   util::Status st = util::StartDetached("pactl", {"set-sink-mute", "@DEFAULT_SINK@", "0"});
//   util::Status st = util::RunAndWait("sudo", {"shutdown", "-h", "now"});
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace util {

// Starts the program and returns without waiting. Ended children are reaped in the background, so
// none is left as a zombie. The error says why it could not be started.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);

// Starts a long-lived program (the meeting client, its video player) so that it outlives the
// agent: where systemd runs, in a transient scope of its own ("systemd-run --scope --collect",
// found on PATH), so a restart of the agent's service, which ends everything in the service's
// cgroup, leaves it running. Elsewhere, or when systemd-run cannot be started, like StartDetached.
Status StartOutliving(const std::string& program, const std::vector<std::string>& args);

// Starts the program and waits for it. Fails when it cannot be started ("exec: ..."), or when it
// ends with a non-zero status ("exit status N") or by a signal ("signal: N").
Status RunAndWait(const std::string& program, const std::vector<std::string>& args);

}  // namespace util
