// One thread's loop over its descriptors, edge-triggered, with tasks handed over from other
// threads. The owner runs it turn by turn and does its own work between turns.
//
//   http::internal::EventLoop loop;
//   loop.Watch(fd, kReadable | kWritable | kPeerClosed | kEdgeTriggered, &watcher);
//   loop.Post([] { ... });   // from any thread: runs on the loop's thread in its next turn
//   for (;;) loop.Turn(-1);  // waits, then tells each watcher what became ready
//
// A descriptor registered edge-triggered costs no system call per event beyond the wait itself;
// its watcher reads or writes until the kernel says it would block (or reads short), says so with
// Rearm, and then waits for the next edge.
//
// The back end is epoll on Linux (event_loop_posix.cc) and WSAPoll on Windows
// (event_loop_windows.cc), which knows only levels: there an edge-triggered direction, once
// reported, is left out of the wait until its watcher rearms it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"

namespace http::internal {

// What a watcher asks for and is told (epoll's own values).
inline constexpr uint32_t kReadable = 0x001;
inline constexpr uint32_t kWritable = 0x004;
inline constexpr uint32_t kError = 0x008;        // always reported
inline constexpr uint32_t kHangUp = 0x010;       // always reported
inline constexpr uint32_t kPeerClosed = 0x2000;  // the peer is done sending
inline constexpr uint32_t kEdgeTriggered = 1u << 31;

class EventLoop {
 public:
  class Watcher {
   public:
    // On the loop's thread, with the event bits above.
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
  // The watcher of an edge-triggered descriptor found it would block (or read short) in these
  // directions: the next readiness there is an edge to report. Free with epoll.
  void Rearm(int fd, uint32_t events);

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
  struct Backend;  // the system's part: its descriptors and what it waits with

  // The tasks posted so far, on the loop's thread, at the end of a turn.
  void runPosted();

  std::chrono::steady_clock::time_point turnStart_ = std::chrono::steady_clock::now();
  std::unique_ptr<Backend> backend_;
  util::Mutex mu_;
  std::vector<std::function<void()>> posted_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> running_;  // loop's thread only
};

}  // namespace http::internal
