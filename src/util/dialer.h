// Dialing a TCP peer within a time limit: name lookup, then each address in turn until one
// connects. The error says which kind of failure it was, so callers can tell a refusal from a
// time-out without reading its text.
//
//   util::StatusOr<util::UniqueFd> fd = util::DialTcp(host, port, std::chrono::seconds(30));
//   if (!fd.ok() && fd.status().code() == util::Code::kRefused) ...;  // nothing listens there
#pragma once

#include <chrono>
#include <string>

#include "util/error.h"
#include "util/fd.h"

namespace util {

// Connects to host:port, trying every address the name resolves to until one answers, all of
// them within limit together. The socket comes back non-blocking (as event loops and rabbitmq-c
// expect) and close-on-exec. Failures read "dial tcp host:port: cause" and carry kInvalid (port
// out of range), kNotFound (the host name does not resolve), kRefused (connection refused),
// kTimeout (limit reached) or kIo.
StatusOr<UniqueFd> DialTcp(const std::string& host, long long port,
                           std::chrono::milliseconds limit);

}  // namespace util
