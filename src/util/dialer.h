// Dialing a TCP peer within time limits: name lookup, then the addresses in an order of the
// caller's own until one connects. The error says which kind of failure it was, so callers can
// tell a refusal from a time-out without reading its text.
//
//   util::StatusOr<util::UniqueFd> fd = util::DialTcp(host, port, {seconds(5), seconds(30)});
//   if (!fd.ok() && fd.status().code() == util::Code::kRefused) ...;  // nothing listens there
#pragma once

#include <chrono>
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace util {

struct DialLimits {
  std::chrono::milliseconds perAddress;  // one address's attempt
  std::chrono::milliseconds total;       // every attempt of the call together
};

// Connects to host:port, trying the addresses the name resolves to in an order drawn afresh at
// every call (util/spread.h) until one answers. The clients of a cluster behind one name so
// spread over its nodes, and a node that refuses or stays silent costs one attempt of at most
// limits.perAddress before the next is tried; limits.total ends the call. The socket comes back
// non-blocking (as event loops and rabbitmq-c expect) and close-on-exec. Failures read
// "dial tcp host:port: cause", the cause of the last attempt, and carry kInvalid (port out of
// range), kNotFound (the host name does not resolve), kRefused (connection refused), kTimeout
// (limit reached) or kIo.
StatusOr<UniqueFd> DialTcp(const std::string& host, long long port, DialLimits limits);

}  // namespace util
