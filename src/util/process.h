// Starting other programs: an argument vector, never a shell. A program name without "/" is looked
// up on PATH. Descriptors of the agent (listening sockets, log files) are not inherited.
//
//   util::Status st = util::StartDetached("pactl", {"set-sink-mute", "@DEFAULT_SINK@", "0"});
//   util::Status st = util::RunAndWait("sudo", {"shutdown", "-h", "now"});
//   util::Status st = util::StartOutliving(player, args, "oriqsteward: video player", &user);
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/error.h"

namespace util {

// The user a program runs as: ids, supplementary groups, and its whole environment. Without an
// identity a program runs as the agent, with the agent's environment.
struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  // "NAME=value". A program name without "/" is still looked up on the agent's PATH.
  std::vector<std::string> env;
};

// Starts the program and returns without waiting. Ended children are reaped in the background, so
// none is left as a zombie. The error says why it could not be started.
Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                     const Identity* as = nullptr);

// Starts a long-lived program (the meeting client, its video player) so that it outlives the
// agent: where systemd runs, in a transient scope of its own ("systemd-run --scope --collect",
// found on PATH), so a restart of the agent's service, which ends everything in the service's
// cgroup, leaves it running. The scope is described by description alone, so no argument reaches
// the service manager. For a user, systemd-run starts as the agent with the user's groups and
// environment and is told --uid/--gid; it takes on those ids before it runs the program.
// Elsewhere, or when systemd-run cannot be started, like StartDetached.
Status StartOutliving(const std::string& program, const std::vector<std::string>& args,
                      const std::string& description, const Identity* as = nullptr);

// Starts the program and waits for it. Fails when it cannot be started ("exec: ..."), or when it
// ends with a non-zero status ("exit status N") or by a signal ("signal: N").
Status RunAndWait(const std::string& program, const std::vector<std::string>& args);

}  // namespace util
