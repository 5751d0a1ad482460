// The request middleware every local listener installs once, after the router's default stack
// and the listener's gate (server/guard.h), and before its routes.
//
//   http::Router r;
//   r.Use(server::guard::Listener());
//   r.Use(http::LogMiddleware(allowHeaders));
//
// It sets the cross-origin headers (Access-Control-Allow-Headers as allowHeaders gives it for each
// request, left out when empty), answers every OPTIONS request itself with 200 and an empty body,
// and after the chain writes one access line at info level:
//   [HTTP] 2025-03-01 09:15:07 |<status>| <latency ns> | <client> | <method> | <path?query>
// where only 200 and 404 show in the status field and only GET in the method field (coloured).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.h"

namespace http {

// The Access-Control-Allow-Headers value, asked for each request: the application may change it
// at any time (the settings pages do).
using AllowHeaders = std::function<std::shared_ptr<const std::string>()>;

HandlerFunc LogMiddleware(AllowHeaders allowHeaders);

// When a request began, for its access line.
struct RequestStart {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady;
};
RequestStart StartRequest();

// Writes the access line of a request that began at start. LogMiddleware writes it for every
// request it passes on; the gate writes it for those it refuses, which never reach LogMiddleware.
void LogAccess(const Context& c, const RequestStart& start);

namespace internal {

// The access line's text after the logger's own prefix; client, path and query are escaped here.
std::string AccessLine(std::chrono::system_clock::time_point start, int status,
                       long long latency_ns, std::string_view client, std::string_view method,
                       std::string_view path, std::string_view rawQuery);

}  // namespace internal

}  // namespace http
