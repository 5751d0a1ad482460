// The callbacks the service layer calls when the agent starts and stops.
#pragma once

#include "util/error.h"

namespace runer {

class Program {
 public:
  // Logs "<display> Start" and starts run() on a task of its own; always succeeds.
  util::Status Start(const char* display);
  // Logs "Stop <display>" and ends the process with status 0.
  [[noreturn]] void Stop(const char* display);
  // Starts the four workers, in order, without waiting for them.
  void run();
};

}  // namespace runer
