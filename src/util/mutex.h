// The mutex the agent locks with, and the annotations that let clang check the locking, after
// Abseil's and LevelDB's: members a mutex guards say so, functions say what they need held, and
// clang's -Wthread-safety checks every access (the test command builds once with
// -Werror=thread-safety). Other compilers ignore the annotations.
//
//   class Counter {
//    public:
//     void Add() EXCLUDES(mu_) {
//       util::MutexLock lock(&mu_);
//       ++n_;
//     }
//
//    private:
//     util::Mutex mu_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
//
// Members that only one thread touches (an event loop's own) are not annotated; their comment
// names the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ORIQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORIQ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORIQ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORIQ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) ORIQ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORIQ_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) ORIQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORIQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORIQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) ORIQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORIQ_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS ORIQ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace util {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds this mutex where it cannot see it taken (a callback run
  // under it).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope; Unlock and Lock let a stretch in the middle run without it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() {
    if (locked_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_->Unlock();
    locked_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    locked_ = true;
  }

 private:
  Mutex* const mu_;
  bool locked_ = true;
};

// A condition variable; every wait names the Mutex the caller holds, which is released while it
// waits and held again when it returns. Waits may wake without a signal: wait in a loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> limit) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool signalled = cv_.wait_for(lock, limit) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  template <class Clock, class Duration>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool signalled = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return signalled;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace util
