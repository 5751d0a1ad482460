// A stop request that cuts a worker's fixed waits short.
//
//   StopSignal stop;
//   if (!stop.Wait(std::chrono::seconds(5))) return;  // another thread called stop.Stop()
//
// The waits follow the timer seam (util/seams.h), so tests shorten them; Stop may come from any
// thread and stays in force.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace util {

class StopSignal {
 public:
  void Stop();
  bool Stopped() const;
  // Waits util::TimerLength(nominal); false when a stop came first or during the wait.
  [[nodiscard]] bool Wait(std::chrono::milliseconds nominal);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

}  // namespace util
