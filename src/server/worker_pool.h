// The threads that run handlers which may wait (an outbound call, a child process, an fsync), so
// the event threads that read and write every connection never wait with them.
//
//   server::internal::WorkerPool pool(64, std::chrono::seconds(3), 256);
//   if (!pool.Enqueue([] { ... })) busy();   // runs on a pool thread, started on demand
//   pool.Shutdown();            // runs what is queued, then joins every thread
//
// The pool grows up to its cap while work is queued and lets threads that sat idle for the idle
// limit go, so a quiet agent holds no thread stacks for it. With a queue bound, at most that many
// jobs wait while every thread is busy; Enqueue refuses the next one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace server::internal {

class WorkerPool {
 public:
  static constexpr size_t kUnbounded = static_cast<size_t>(-1);

  WorkerPool(size_t max_threads, std::chrono::milliseconds idle_limit,
             size_t max_queued = kUnbounded);
  ~WorkerPool();  // shuts down
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the job would wait beyond the queue bound; then fn is not kept. After Shutdown the
  // job is dropped (true).
  [[nodiscard]] bool Enqueue(std::function<void()> fn);
  // Runs what is queued, then ends and joins every thread. Enqueue after it runs nothing.
  void Shutdown();

  size_t ThreadCount();

 private:
  void work(std::list<std::thread>::iterator self);
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const size_t maxThreads_;
  const std::chrono::milliseconds idleLimit_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;
  size_t idle_ = 0;
  size_t busy_ = 0;  // threads running a job
  bool shutdown_ = false;
};

}  // namespace server::internal
