// The event threads of a transport: each runs a Loop, its own epoll loop (event_loop.h) over the
// connections it was given (connection.h); loops[0] also accepts on every listening socket and
// deals the new connections out in turn. Transport::State is what they all share; it lives as long
// as the transport and every connection it made.
//
//   Loop& loop = *state.loops[0];
//   loop.Adopt(std::make_shared<Connection>(state.shared_from_this(), fd, loop, PeerKey(addr)));
//   loop.Run(/*untilIdle=*/false);  // until stopping
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/event_loop.h"
#include "server/limits.h"
#include "server/request_parser.h"
#include "server/transport.h"
#include "server/worker_pool.h"
#include "util/mutex.h"

namespace server::internal {

using Clock = std::chrono::steady_clock;

// A connection with no deadline: one waiting for its handler, which has limits of its own.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

class Connection;

// One event thread: its loop, and the connections it serves. A turn handles what became ready;
// what it produced goes out at its end: first the log lines the turn wrote (one write per output),
// then every reply, so a client that has its reply finds the request's lines written.
class Loop {
 public:
  explicit Loop(Transport::State& state) : state_(state) {}

  EventLoop events;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // Starts the event thread, which runs turns until Stop.
  void StartThread();

  // Event thread only, from here on.
  // Runs turns until Stop, or with untilIdle until no connection is left and no handler is away.
  void Run(bool untilIdle);
  void Adopt(std::shared_ptr<Connection> c);
  // Out of the loop's connections; freed at the end of the turn.
  void Forget(Connection* c);
  void QueueReply(std::shared_ptr<Connection> c) { replies_.push_back(std::move(c)); }
  void ReadSoon(std::shared_ptr<Connection> c) { toRead_.push_back(std::move(c)); }
  void DeadlineAt(Clock::time_point t) {
    if (t < nextSweep_) nextSweep_ = t;
  }
  size_t away = 0;  // handlers running on workers for this loop's connections

 private:
  void sweep(Clock::time_point now);
  void endTurn();
  int timeout(Clock::time_point now) const;

  Transport::State& state_;
  // Event thread only.
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::shared_ptr<Connection>> ended_;
  std::vector<std::shared_ptr<Connection>> replies_;  // to send at the end of this turn
  std::vector<std::shared_ptr<Connection>> sending_;
  std::vector<std::shared_ptr<Connection>> toRead_;  // readable, read in the next turn
  std::vector<std::shared_ptr<Connection>> reading_;
  Clock::time_point nextSweep_ = Clock::time_point::max();
};

struct Transport::State : std::enable_shared_from_this<Transport::State> {
  State(Dispatcher d, const Limits& l)
      : dispatcher(std::move(d)),
        limits(l),
        keepAlive(KeepAliveText(l)),
        bodyBudget(l.bodyMemory),
        pools{std::make_unique<WorkerPool>(l.workers, l.idleWorker),
              std::make_unique<WorkerPool>(l.loginWorkers, l.idleWorker),
              std::make_unique<WorkerPool>(l.saveWorkers, l.idleWorker),
              std::make_unique<WorkerPool>(l.platformWorkers, l.idleWorker, l.platformQueue)} {}
  ~State();

  // One listening socket; its readiness means connections to accept.
  struct ListeningSocket final : EventLoop::Watcher {
    ListeningSocket(State& s, int f) : state(s), fd(f) {}
    void OnEvents(uint32_t) override { state.acceptSome(fd); }
    State& state;
    int fd;
  };

  Dispatcher dispatcher;
  const Limits limits;
  const std::string keepAlive;  // the Keep-Alive header's value under these limits
  // Before the pools: the jobs they still hold when they go carry charges to it.
  BodyBudget bodyBudget;
  // By WorkClass, from kGeneral on.
  std::array<std::unique_ptr<WorkerPool>, 4> pools;
  WorkerPool& poolFor(WorkClass c) { return *pools[static_cast<size_t>(c) - 1]; }
  // What each peer (PeerKey, or UserKey for a local user) holds: its open connections and its
  // share of the body budget, which lives on while a charge on it does. Any loop's thread.
  struct Peer {
    size_t connections = 0;
    std::shared_ptr<BodyBudget> bodies;
  };
  util::Mutex peersMu;
  std::unordered_map<std::string, Peer> peers GUARDED_BY(peersMu);
  // A connection more for key: its peer's share of the body budget, or null when the peer holds
  // connectionsPerPeer already.
  std::shared_ptr<BodyBudget> takePeerSlot(const std::string& key) EXCLUDES(peersMu);
  void givePeerSlot(const std::string& key) EXCLUDES(peersMu);
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<ListeningSocket>> listeners;  // watched by loops[0]
  size_t nextLoop = 0;  // loops[0]'s thread only: the loop the next connection goes to
  std::atomic<size_t> open{0};
  std::atomic<bool> listening{false};
  std::atomic<int> port{0};
  util::Mutex mu;
  util::CondVar cv;
  bool stopped GUARDED_BY(mu) = false;
  // loops[0]'s thread only: accepting pauses for a moment when the process is out of descriptors.
  Clock::time_point acceptResumes = Clock::time_point::max();

  void acceptSome(int listenFd);
  // Sets what loops[0] watches on every listening socket (EPOLLIN, or 0 while paused).
  void watchListeners(uint32_t events);
  void resumeAccepting();
  void closeListeners();
};

}  // namespace server::internal
