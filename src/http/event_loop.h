// One thread's loop over its descriptors: epoll, edge-triggered, with tasks handed over from
// other threads. The owner runs it turn by turn and does its own work between turns.
//
//   http::internal::EventLoop loop;
//   loop.Watch(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, &watcher);
//   loop.Post([] { ... });   // from any thread: runs on the loop's thread in its next turn
//   for (;;) loop.Turn(-1);  // waits, then tells each watcher what became ready
//
// A descriptor registered edge-triggered costs no system call per event beyond the wait itself;
// its watcher reads or writes until the kernel says it would block (or reads short) and then waits
// for the next edge.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"

namespace http::internal {

class EventLoop {
 public:
  class Watcher {
   public:
    // On the loop's thread, with the epoll event bits.
    virtual void OnEvents(uint32_t events) = 0;

   protected:
    ~Watcher() = default;
  };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Loop's thread. A watcher must outlive its registration, and must stay valid until the end of
  // the turn in which it was unwatched (or its descriptor closed): that turn may still hold its
  // events.
  util::Status Watch(int fd, uint32_t events, Watcher* watcher);
  // Takes fd out before it is closed. Closing alone is not enough: a child process forked meanwhile
  // may still hold the same socket, and epoll would go on reporting it to a watcher that is gone.
  void Unwatch(int fd);
  // Changes what a watched descriptor reports; events 0 silences it until the next change.
  void Rewatch(int fd, uint32_t events, Watcher* watcher);

  // Any thread.
  void Post(std::function<void()> task);
  // Any thread: ends the current or next wait.
  void Wake();

  // When the last wait ended: the time the turn's work counts from (deadlines, for example).
  std::chrono::steady_clock::time_point TurnStart() const { return turnStart_; }

  // Waits up to timeoutMs (-1: no limit; 0: not at all) for events or posted tasks, then
  // delivers the events and runs the tasks posted so far.
  void Turn(int timeoutMs);

 private:
  std::chrono::steady_clock::time_point turnStart_ = std::chrono::steady_clock::now();
  int epollFd_ = -1;
  int wakeFd_ = -1;
  util::Mutex mu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> running_;  // loop's thread only
  std::vector<epoll_event> events_;             // loop's thread only
};

}  // namespace http::internal
