#include "http/worker_pool.h"

namespace http::internal {

namespace {
// The pool whose job the current thread runs; nullptr elsewhere.
thread_local WorkerPool* t_pool = nullptr;
}  // namespace

WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle_limit, size_t max_queued)
    : maxThreads_(max_threads == 0 ? 1 : max_threads),
      idleLimit_(idle_limit),
      maxQueued_(max_queued) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Enqueue(std::function<void()> fn) {
  util::MutexLock lock(&mu_);
  if (shutdown_) return true;
  // Jobs the threads not yet busy will take at once do not count as waiting.
  // Threads that stopped waiting may briefly run beside a full pool.
  size_t running = busy_ - waiting_;
  size_t free = running < maxThreads_ ? maxThreads_ - running : 0;
  if (maxQueued_ != kUnbounded && jobs_.size() >= maxQueued_ + free) return false;
  joinFinished();
  jobs_.push_back(std::move(fn));
  startThreadIfNeeded();
  return true;
}

void WorkerPool::startThreadIfNeeded() {
  // Only an idle thread can take the job at once; otherwise start one.
  if (idle_ >= jobs_.size() || threads_.size() >= maxThreads_ + waiting_) {
    cv_.Signal();
    return;
  }
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { work(self); });
}

void WorkerPool::startWaiting() {
  util::MutexLock lock(&mu_);
  ++waiting_;
  if (!jobs_.empty() && !shutdown_) startThreadIfNeeded();
}

void WorkerPool::stopWaiting() {
  util::MutexLock lock(&mu_);
  --waiting_;
}

WorkerPool::WaitingScope::WaitingScope() : pool_(t_pool) {
  if (pool_ != nullptr) pool_->startWaiting();
}

WorkerPool::WaitingScope::~WaitingScope() {
  if (pool_ != nullptr) pool_->stopWaiting();
}

void WorkerPool::Shutdown() {
  util::MutexLock lock(&mu_);
  shutdown_ = true;
  cv_.SignalAll();
  while (!threads_.empty()) cv_.Wait(&mu_);
  joinFinished();
}

size_t WorkerPool::ThreadCount() {
  util::MutexLock lock(&mu_);
  return threads_.size();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  util::MutexLock lock(&mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (shutdown_) break;
      ++idle_;
      auto until = std::chrono::steady_clock::now() + idleLimit_;
      bool woken = true;
      while (!shutdown_ && jobs_.empty()) {
        if (!cv_.WaitUntil(&mu_, until) && std::chrono::steady_clock::now() >= until) {
          woken = !jobs_.empty() || shutdown_;
          break;
        }
      }
      --idle_;
      if (!woken) break;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.Unlock();
    t_pool = this;
    job();
    job = nullptr;
    t_pool = nullptr;
    lock.Lock();
    --busy_;
  }
  // Hand our own thread object to whoever comes next; it cannot join itself. The threads that ended
  // before us are joined by us now: until it is joined an ended thread keeps its stack mapped.
  std::vector<std::thread> before;
  before.swap(finished_);
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  cv_.SignalAll();
  lock.Unlock();
  for (auto& t : before) t.join();
}

void WorkerPool::joinFinished() {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.swap(finished_);
  mu_.Unlock();
  for (auto& t : done) t.join();
  mu_.Lock();
}

}  // namespace http::internal
