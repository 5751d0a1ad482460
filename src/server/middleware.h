// The request middleware every local listener installs once, after the router's default stack
// and before its routes.
//
//   server::Router r;
//   r.Use(server::LogMiddleware());
//
// It sets the cross-origin headers (Access-Control-Allow-Headers from the current configuration,
// left out when empty), answers every OPTIONS request itself with 200 and an empty body, and
// after the chain writes one access line at info level:
//   [HTTP] 2025-03-01 09:15:07 |<status>| <latency ns> | <client> | <method> | <path?query>
// where only 200 and 404 show in the status field and only GET in the method field (coloured).
#pragma once

#include <chrono>
#include <string>

#include "server/router.h"

namespace server {

HandlerFunc LogMiddleware();

namespace internal {

// The access line's text after the logger's own prefix.
std::string AccessLine(std::chrono::system_clock::time_point start, int status,
                       long long latency_ns, const std::string& client, const std::string& method,
                       const std::string& logged_path);

}  // namespace internal

}  // namespace server
