// A stop request that cuts a worker's fixed waits short.
//
//   StopSignal stop;
//   if (!stop.Wait(std::chrono::seconds(5))) return;  // another thread called stop.Stop()
//
// The waits follow the timer seam (util/seams.h), so tests shorten them; Stop may come from any
// thread and stays in force.
#pragma once

#include <chrono>

#include "util/mutex.h"

namespace util {

class StopSignal {
 public:
  void Stop() EXCLUDES(mu_);
  bool Stopped() const EXCLUDES(mu_);
  // Waits util::TimerLength(nominal); false when a stop came first or during the wait.
  [[nodiscard]] bool Wait(std::chrono::milliseconds nominal) EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  CondVar cv_;  // signalled by Stop
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace util
