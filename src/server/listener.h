// The set-up the three local listeners share, and the one start they run by.
//
//   void StartHttpServer() {   // returns only when stopped, or when its set-up fails
//     server::StartListener({"launch", &config::Config::ServerPort, SetUpLaunchApi,
//                            "启动 HTTP Server suc,端口：", "启动 HTTP Server 失败 -> "});
//   }
//   std::unique_ptr<http::Router> r = server::NewListenerRouter();  // a test's own listener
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

#include "config/config.h"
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

// One local listener as its worker starts it: what StartListener needs to know of it.
struct ListenerPlan {
  const char* name;                      // its name in the status record (Serve)
  long long config::Config::*port;       // the setting it listens at, read when it starts
  util::Status (*setUp)(http::Router&);  // templates and routes; a failure ends the start
  const char* started;              // logged with the port before it listens: "<started><port>"
  const char* failed;               // logged whenever listening fails: "<failed><error>"
  void (*beforeServe)() = nullptr;  // after the started line, before listening
  // The worker's own recovery: whatever goes wrong in its set-up or its listener ends the worker
  // with the line "err:<what>" (after the failed line, when listening failed), and leaves the
  // other listeners running. Without it a failure to listen is told by the failed line alone.
  bool recovers = false;
};

// A listener's worker: a router from NewListenerRouter set up by plan, served on plan's port
// (Serve) under its name; returns when its set-up or listening fails, or when it is stopped.
void StartListener(const ListenerPlan& plan);

// Stops the listener Serve runs under name, serving or waiting to retry; Serve then returns
// (tests: the workers themselves run for the life of the process).
void StopListener(const std::string& name);

}  // namespace server
