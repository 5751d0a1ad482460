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
//
// Before all that it guards the listener against other web sites: while the trusted host set
// (config/trusted_hosts.h) is not empty, a request whose Origin names neither a trusted host nor
// this computer (localhost, 127.0.0.0/8, ::1), or is "null", gets 403 with an empty body and no
// handler runs; its access line is still written. Pre-flights are refused the same way. A request
// without Origin does not come from a page of another site and passes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "server/router.h"

namespace server {

HandlerFunc LogMiddleware();

// Keeps an answer out of other sites' frames and out of caches: frame-ancestors 'none',
// X-Frame-Options DENY, nosniff and no-store.
void SetNoFrameNoStoreHeaders(Context& c);

namespace internal {

// The access line's text after the logger's own prefix; client, path and query are escaped here.
std::string AccessLine(std::chrono::system_clock::time_point start, int status,
                       long long latency_ns, std::string_view client, std::string_view method,
                       std::string_view path, std::string_view rawQuery);

}  // namespace internal

}  // namespace server
