// What a transport's event threads, workers and connections share: its dispatcher and limits, the
// worker pools, the body budget, the per-peer counts, the loops and the listening sockets. It lives
// as long as the transport and every connection it made; transport.cc accepts connections into it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/dispatcher.h"
#include "http/event_loop.h"
#include "http/limits.h"
#include "http/reply.h"
#include "http/request_parser.h"
#include "http/worker_pool.h"
#include "util/mutex.h"

namespace http::internal {

using Clock = std::chrono::steady_clock;

// A connection with no deadline: one waiting for its handler, which has limits of its own.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

class Loop;

struct TransportState : std::enable_shared_from_this<TransportState> {
  TransportState(Dispatcher d, const Limits& l)
      : dispatcher(std::move(d)),
        limits(l),
        keepAlive(KeepAliveText(l)),
        bodyBudget(l.bodyMemory),
        pools{std::make_unique<WorkerPool>(l.workers, l.idleWorker),
              std::make_unique<WorkerPool>(l.loginWorkers, l.idleWorker),
              std::make_unique<WorkerPool>(l.saveWorkers, l.idleWorker),
              std::make_unique<WorkerPool>(l.platformWorkers, l.idleWorker, l.platformQueue)} {}
  ~TransportState();

  // One listening socket; its readiness means connections to accept.
  struct ListeningSocket final : EventLoop::Watcher {
    ListeningSocket(TransportState& s, int f) : state(s), fd(f) {}
    void OnEvents(uint32_t) override { state.acceptSome(fd); }
    TransportState& state;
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
  // Sets what loops[0] watches on every listening socket (kReadable, or 0 while paused).
  void watchListeners(uint32_t events);
  void resumeAccepting();
  void closeListeners();
};

}  // namespace http::internal
