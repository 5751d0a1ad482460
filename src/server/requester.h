// Who asked for a program: the owner of the requesting loopback connection, found through the
// kernel (never from a header). Programs started for a page run as that user; root's requests
// start them as the agent, as always. Looking costs system calls and a /proc scan: call it only
// from a route that may wait.
//
//   util::StatusOr<server::Requester> who = server::RequesterOf(c);
//   if (!who.ok()) { c.JSON(200, ErrorResult(http::kUnknownRequester)); return; }
//   util::StartDetached("pactl", args, who->As());
#pragma once

#include <string>

#include "http/router.h"
#include "util/account.h"
#include "util/error.h"

namespace server {

// The failure text when no owner can be found (a peer that is not loopback, a connection gone).
inline constexpr const char* kUnknownRequester = "无法确定请求的用户";

struct Requester {
  bool root = true;
  util::Account account;  // when not root
  // The identity to start programs with: none (the agent's own) for root.
  const util::Identity* As() const { return root ? nullptr : &account.identity; }
};

// The owner of c's connection; the failure is logged once with the peer's address. A connection
// of the agent's own process (one of its outbound calls sent back here) is no requester: it fails
// with kRefused, since the agent never acts for itself.
util::StatusOr<Requester> RequesterOf(const http::Context& c);

// True, logged once, when c's connection is the agent's own or whose it is cannot be told: the
// settings pages refuse it. A socket lookup; call it only from a route that may wait.
bool FromAgentItself(const http::Context& c);

}  // namespace server
