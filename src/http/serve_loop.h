// The event threads of a transport: each runs a Loop, its own event loop (event_loop.h) over the
// connections it was given (connection.h); loops[0] also accepts on every listening socket and
// deals the new connections out in turn. What they all share is the TransportState
// (transport_state.h).
//
//   Loop& loop = *state.loops[0];
//   loop.Adopt(std::make_shared<Connection>(state.shared_from_this(), fd, loop, PeerKey(addr)));
//   loop.Run(/*untilIdle=*/false);  // until stopping
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "http/event_loop.h"
#include "http/transport_state.h"

namespace http::internal {

// What a loop asks of each connection it serves (connection.h): the loop holds them, calls them
// as their sockets become ready, sweeps their deadlines and sends their replies at the end of a
// turn.
class LoopConnection : public EventLoop::Watcher {
 public:
  virtual void Start() = 0;
  virtual void ReadNow() = 0;
  virtual void SendQueued() = 0;
  virtual bool Expired(Clock::time_point now) const = 0;
  virtual Clock::time_point Deadline() const = 0;
  virtual void Expire(Clock::time_point now) = 0;
  virtual void Expire() = 0;
  size_t slot = 0;  // index among the loop's connections

 protected:
  ~LoopConnection() = default;
};

// One event thread: its loop, and the connections it serves. A turn handles what became ready;
// what it produced goes out at its end: first the log lines the turn wrote (one write per output),
// then every reply, so a client that has its reply finds the request's lines written.
class Loop {
 public:
  explicit Loop(TransportState& state) : state_(state) {}

  EventLoop events;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // Starts the event thread, which runs turns until Stop.
  void StartThread();

  // Event thread only, from here on.
  // Runs turns until Stop, or with untilIdle until no connection is left and no handler is away.
  void Run(bool untilIdle);
  void Adopt(std::shared_ptr<LoopConnection> c);
  // Out of the loop's connections; freed at the end of the turn.
  void Forget(LoopConnection* c);
  void QueueReply(std::shared_ptr<LoopConnection> c) { replies_.push_back(std::move(c)); }
  void ReadSoon(std::shared_ptr<LoopConnection> c) { toRead_.push_back(std::move(c)); }
  void DeadlineAt(Clock::time_point t) {
    if (t < nextSweep_) nextSweep_ = t;
  }
  size_t away = 0;  // handlers running on workers for this loop's connections

 private:
  void sweep(Clock::time_point now);
  void endTurn();
  int timeout(Clock::time_point now) const;

  TransportState& state_;
  // Event thread only.
  std::vector<std::shared_ptr<LoopConnection>> conns_;
  std::vector<std::shared_ptr<LoopConnection>> ended_;
  std::vector<std::shared_ptr<LoopConnection>> replies_;  // to send at the end of this turn
  std::vector<std::shared_ptr<LoopConnection>> sending_;
  std::vector<std::shared_ptr<LoopConnection>> toRead_;  // readable, read in the next turn
  std::vector<std::shared_ptr<LoopConnection>> reading_;
  Clock::time_point nextSweep_ = Clock::time_point::max();
};

}  // namespace http::internal
