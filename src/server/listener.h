// The set-up the three local listeners share.
//
//   std::unique_ptr<server::Router> r = server::NewListenerRouter();
//   r->GET("/test", indexHandler);
//   LOG_INFO("启动 HTTP Server suc,端口：{}", port);
//   util::Status st = server::Serve(*r, port, "launch");  // returns only when listening fails
//
// NewListenerRouter puts the router into release mode, creates it with the default stack (request
// logger, recovery) and installs LogMiddleware, in that order; routes come after.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/router.h"
#include "util/error.h"

namespace server {

std::unique_ptr<Router> NewListenerRouter();

// The addresses the listeners bind: this computer's loopback addresses 127.0.0.1 and ::1, unless
// `listenhost` names another (util::ListenHostOverride() in tests). The pages that drive the agent
// run in this computer's own browser, so nothing needs the network unless an administrator says so.
std::vector<std::string> ListenAddresses();

// Listens on ListenAddresses() at port and serves. The status record shows the listener under
// name: listening or failed, and the requests it has answered.
util::Status Serve(Router& router, long long port, const std::string& name);

}  // namespace server
