/*
 * A mutex-guarded flag, never cleared once set, ends current and later waits.
 */
#include "util/stop_signal.h"

#include "util/seams.h"

namespace util {

void StopSignal::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stop_;
}

bool StopSignal::Wait(std::chrono::milliseconds nominal) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate ignores spurious wakeups and skips waiting if already stopped.
  return !cv_.wait_for(lock, TimerLength(nominal), [&] { return stop_; });
}

}  // namespace util
