// A stop request that cuts a worker's fixed waits short.
//
//   StopSignal stop;
//   if (!stop.Wait(std::chrono::seconds(5))) return;  // another thread called stop.Stop()
//   if (!stop.WaitAbout(std::chrono::seconds(5))) return;  // 2.5 to 7.5 s, drawn afresh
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
  // The same for a length drawn evenly in [0.5, 1.5] x util::TimerLength(nominal) (util/spread.h):
  // the waits a whole room of agents goes through at once, kept out of step.
  [[nodiscard]] bool WaitAbout(std::chrono::milliseconds nominal) EXCLUDES(mu_);

 private:
  bool waitFor(std::chrono::milliseconds length) EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar cv_;  // signalled by Stop
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace util
