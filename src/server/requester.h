// Who asked for a program, and the program started for them: the owner of the requesting
// loopback connection, which the monitor finds through the kernel (never from a header), and
// programs the monitor starts as that user (root's as the agent, as always). The worker only
// names the connection: it can neither read other users' processes nor act as them. Each call
// is a request to the monitor that costs system calls and a /proc scan there: call these only
// from a route that may wait.
//
//   util::StatusOr<server::Requester> who = server::RequesterOf(c);
//   if (!who.ok()) { c.JSON(200, ErrorResult(server::kUnknownRequester)); return; }
//   util::StatusOr<std::string> user =
//       server::StartForRequester(c, server::Program::kVideoPlayer, args);
#pragma once

#include <string>
#include <vector>

#include "http/router.h"
#include "util/error.h"

namespace server {

// The failure text when no owner can be found (a peer that is not loopback, a connection gone).
inline constexpr const char* kUnknownRequester = "无法确定请求的用户";

struct Requester {
  bool root = true;
  std::string account;  // the account's name when not root
};

// The owner of c's connection; the failure is logged once with the peer's address. A connection
// of the agent's own (one of its outbound calls sent back here) is no requester: it fails with
// kRefused, since the agent never acts for itself. Without a monitor no owner is found.
util::StatusOr<Requester> RequesterOf(const http::Context& c);

// True, logged once, when c's connection is the agent's own or whose it is cannot be told: the
// settings pages refuse it. A socket lookup; call it only from a route that may wait.
bool FromAgentItself(const http::Context& c);

// The programs started for a requester.
enum class Program { kMeetingClient, kVideoPlayer, kAudioSettings };

// Has the monitor start program with args for the owner of c's connection, which it finds and
// checks itself. The owner's account name ("" for root) once started; otherwise the monitor's
// refusal or the start's failure, whose text says why.
util::StatusOr<std::string> StartForRequester(const http::Context& c, Program program,
                                              const std::vector<std::string>& args);

}  // namespace server
