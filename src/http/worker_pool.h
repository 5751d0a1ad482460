// The threads that run handlers which may wait (an outbound call, a child process, an fsync), so
// the event threads that read and write every connection never wait with them.
//
//   http::internal::WorkerPool pool(64, std::chrono::seconds(3), 256);
//   if (!pool.Enqueue([] { ... })) busy();   // runs on a pool thread, started on demand
//   pool.Shutdown();            // runs what is queued, then joins every thread
//
// The pool grows up to its cap while work is queued and lets threads that sat idle for the idle
// limit go, so a quiet agent holds no thread stacks for it. With a queue bound, at most that many
// jobs wait while every thread is busy; Enqueue refuses the next one.
//
// A job that waits for something that may take long and is not work (its turn among other
// requests) holds a WaitingScope meanwhile: its thread counts as waiting, not busy, so the pool
// may start another thread for the jobs behind it. Whoever makes jobs wait bounds how many do.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace http::internal {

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
  [[nodiscard]] bool Enqueue(std::function<void()> fn) EXCLUDES(mu_);
  // Runs what is queued, then ends and joins every thread. Enqueue after it runs nothing.
  void Shutdown() EXCLUDES(mu_);

  size_t ThreadCount() EXCLUDES(mu_);

  // While alive on a thread of a pool, that thread does not count against the pool's cap. On any
  // other thread it does nothing.
  class WaitingScope {
   public:
    WaitingScope();
    ~WaitingScope();
    WaitingScope(const WaitingScope&) = delete;
    WaitingScope& operator=(const WaitingScope&) = delete;

   private:
    WorkerPool* pool_;
  };

 private:
  void startWaiting() EXCLUDES(mu_);
  void stopWaiting() EXCLUDES(mu_);
  // Starts a thread for the queued jobs when no idle one will take them and the cap allows.
  void startThreadIfNeeded() REQUIRES(mu_);
  void work(std::list<std::thread>::iterator self) EXCLUDES(mu_);
  // Joins the threads that have ended, without mu_ while it waits for them.
  void joinFinished() REQUIRES(mu_);

  const size_t maxThreads_;
  const std::chrono::milliseconds idleLimit_;
  const size_t maxQueued_;
  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t busy_ GUARDED_BY(mu_) = 0;     // threads running a job
  size_t waiting_ GUARDED_BY(mu_) = 0;  // of those, the ones inside a WaitingScope
  bool shutdown_ GUARDED_BY(mu_) = false;
};

}  // namespace http::internal
