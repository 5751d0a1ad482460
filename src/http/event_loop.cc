#include "http/event_loop.h"

#include <utility>

namespace http::internal {

void EventLoop::Post(std::function<void()> task) {
  bool first;
  {
    util::MutexLock lock(&mu_);
    first = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // Only the first task of a batch needs to wake the loop; it takes the whole batch.
  if (first) Wake();
}

void EventLoop::runPosted() {
  {
    util::MutexLock lock(&mu_);
    if (posted_.empty()) return;
    running_.swap(posted_);
  }
  for (auto& task : running_) task();
  running_.clear();
}

}  // namespace http::internal
