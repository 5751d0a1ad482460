// The callbacks the service layer calls when the agent starts and stops.
//
//   runer::Program program;
//   util::Status st = program.Start("Oriqsteward");  // returns at once; the workers run on
//   ...                                               // detached threads of their own
//   program.Stop("Oriqsteward");                      // logs and ends the process with status 0
//
// The callbacks are given the service's display text, the only thing they use of the service.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace runer {

class Program {
 public:
  // The agent's four workers: amqp::Session::StartMQ on a session of its own,
  // server::StartUpServer, server::StartYQServer and server::StartWeb.
  Program();
  // Other workers in their place (tests).
  explicit Program(std::vector<std::function<void()>> workers);

  // Logs "<display> Start" and starts run() on a thread of its own; always succeeds.
  util::Status Start(std::string_view display);
  // Logs "Stop <display>" and ends the process with status 0; nothing is drained first.
  [[noreturn]] void Stop(std::string_view display);
  // Starts each worker, in order, on a detached thread and returns without waiting for them.
  void run();

 private:
  std::vector<std::function<void()>> workers_;
};

}  // namespace runer
