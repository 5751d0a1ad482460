// A reply and its bytes: what a handler's answer becomes on the wire, the transport's own refusals,
// and the status lines (one table).
//
//   std::string bytes = http::internal::SerializeReply(reply, /*head=*/false, keepAlive);
//   write(SerializeReply(Refusal(431), false, keepAlive));
#pragma once

#include <chrono>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/limits.h"

namespace http::internal {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 200;
  Fields headers;  // Content-Type among them when the reply has one
  std::string body;
  // The connection ends after this reply; the reply says "Connection: close".
  bool close = false;
  // The reply goes out no sooner than this after its handler returned. The connection holds it
  // meanwhile, not a worker, so a slowed answer (a refused login) costs the client time only.
  std::chrono::milliseconds hold{0};
};

// Where a request's handler runs: on the event thread, or on the workers of a class.
enum class WorkClass { kInline, kGeneral, kLogin, kSave, kPlatform };

// The answer to a request that cannot be served (431, 413, 415, 408, 503, 400): a short text, and
// the connection closes after it.
Reply Refusal(int status);

// The serialized reply, byte for byte as the agent has always written it: status line, headers
// ordered by name without regard to case, then the body (left out for HEAD). keepAlive is the
// Keep-Alive header's value (KeepAliveText); empty announces "Connection: close" instead.
std::string SerializeReply(const Reply& reply, bool head, std::string_view keepAlive);
// What the Keep-Alive reply header announces under these limits: "timeout=5, max=1000".
std::string KeepAliveText(const Limits& limits);

}  // namespace http::internal
