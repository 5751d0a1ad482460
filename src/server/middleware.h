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
// Before all that it guards the listener against other web sites and other names, answering 403
// with an empty body (no handler runs; the access line is still written; pre-flights alike):
//   - a Host that is neither an address, "localhost" nor this computer's host name (DNS rebinding);
//   - an Origin that names neither a trusted host (config/trusted_hosts.h) nor this computer
//     (localhost, 127.0.0.0/8, ::1), or is "null"; while no trusted host is configured only this
//     computer's pages pass;
//   - without Origin, a request the browser marks "Sec-Fetch-Site: cross-site" or "same-site"
//     (images, scripts, navigations of another page) unless its Referer is such a page.
// A request without Origin and Sec-Fetch-Site (local tools, the meeting client) is not a page's.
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
