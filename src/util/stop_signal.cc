#include "util/stop_signal.h"

#include "util/seams.h"
#include "util/spread.h"

namespace util {

void StopSignal::Stop() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.SignalAll();
}

bool StopSignal::Stopped() const {
  MutexLock lock(&mu_);
  return stop_;
}

bool StopSignal::Wait(std::chrono::milliseconds nominal) { return waitFor(TimerLength(nominal)); }

bool StopSignal::WaitAbout(std::chrono::milliseconds nominal) {
  return waitFor(SpreadAround(TimerLength(nominal)));
}

bool StopSignal::waitFor(std::chrono::milliseconds length) {
  MutexLock lock(&mu_);
  const auto deadline = std::chrono::steady_clock::now() + length;
  while (!stop_) {
    if (!cv_.WaitUntil(&mu_, deadline)) break;  // the time ran out
  }
  return !stop_;
}

}  // namespace util
