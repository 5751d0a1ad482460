// The set-up the three local listeners share.
//
//   std::unique_ptr<http::Router> r = server::NewListenerRouter();
//   r->GET("/test", indexHandler);
//   LOG_INFO("启动 HTTP Server suc,端口：{}", port);
//   auto failed = [](const util::Status& st) { LOG_ERROR("启动 HTTP Server 失败 -> {}",
//   st.message()); }; util::Status st = server::Serve(*r, port, "launch", failed);  // returns only
//   when stopped
//
// NewListenerRouter puts the router into release mode, creates it with the default stack (request
// logger, recovery) and installs the gate (server/guard.h) and LogMiddleware, in that order;
// routes come after.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/router.h"
#include "util/error.h"

namespace server {

std::unique_ptr<http::Router> NewListenerRouter();

// The addresses the listeners bind: this computer's loopback addresses 127.0.0.1 and ::1, unless
// `listenhost` names another (util::ListenHostOverride() in tests). The pages that drive the agent
// run in this computer's own browser, so nothing needs the network unless an administrator says so.
std::vector<std::string> ListenAddresses();

// How long a listener that could not bind waits before it tries again (util::TimerLength scales
// it in tests). A port held by another program, or by an instance on its way out, is often free
// a few seconds later; under systemd nothing else would bring the listener back.
inline constexpr std::chrono::milliseconds kListenRetry{10000};

// Listens on ListenAddresses() at port and serves. When the addresses cannot be bound it calls
// failed with the error (again only when the error changes), shows "<error> (retrying)" in the
// status record and tries again every kListenRetry; the first success after that is logged once.
// The status record shows the listener under name: listening (with the port actually bound) or
// failed, and the requests it has answered. Returns only for a port outside 0-65535 or after
// router.Stop().
util::Status Serve(http::Router& router, long long port, const std::string& name,
                   const std::function<void(const util::Status&)>& failed = {});

// Stops the listener Serve runs under name, serving or waiting to retry; Serve then returns
// (tests: the workers themselves run for the life of the process).
void StopListener(const std::string& name);

}  // namespace server
