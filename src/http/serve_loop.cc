#include "http/serve_loop.h"

#include <unistd.h>

#include <algorithm>

#include "http/transport_state.h"
#include "util/log.h"

namespace http::internal {

namespace {

// Deadlines are checked by sweeping a loop's connections, at most this often.
constexpr auto kSweepGap = std::chrono::milliseconds(100);

}  // namespace

void Loop::StartThread() {
  thread = std::thread([this] {
    // The log lines of a turn go out with its replies, at the end of every turn.
    util::LineGathering gather([] {});
    Run(false);
  });
}

void Loop::Adopt(std::shared_ptr<LoopConnection> c) {
  c->slot = conns_.size();
  conns_.push_back(c);
  c->Start();
}

void Loop::Forget(LoopConnection* c) {
  size_t i = c->slot;
  if (i >= conns_.size() || conns_[i].get() != c) return;
  ended_.push_back(std::move(conns_[i]));
  if (i + 1 != conns_.size()) {
    conns_[i] = std::move(conns_.back());
    conns_[i]->slot = i;
  }
  conns_.pop_back();
}

void Loop::sweep(Clock::time_point now) {
  nextSweep_ = kNoDeadline;
  for (size_t i = conns_.size(); i-- > 0;) {
    if (i >= conns_.size()) continue;  // an expiry moved the tail
    LoopConnection& c = *conns_[i];
    if (c.Expired(now)) {
      c.Expire(now);
    } else if (c.Deadline() < nextSweep_) {
      nextSweep_ = c.Deadline();
    }
  }
  if (nextSweep_ != kNoDeadline) nextSweep_ = std::max(nextSweep_, now + kSweepGap);
}

int Loop::timeout(Clock::time_point now) const {
  if (!toRead_.empty() || !replies_.empty()) return 0;
  Clock::time_point next = nextSweep_;
  if (this == state_.loops[0].get()) next = std::min(next, state_.acceptResumes);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60 * 1000));
}

void Loop::endTurn() {
  util::FlushGatheredLines();
  sending_.swap(replies_);
  for (auto& c : sending_) c->SendQueued();
  sending_.clear();
}

void Loop::Run(bool untilIdle) {
  while (!stopping.load(std::memory_order_relaxed)) {
    if (untilIdle && conns_.empty() && away == 0 && toRead_.empty()) break;
    Clock::time_point now = Clock::now();
    if (now >= nextSweep_) sweep(now);
    if (this == state_.loops[0].get() && now >= state_.acceptResumes) {
      state_.resumeAccepting();
    }
    // Connections with input left over from the last turn read first; what became ready since
    // comes next. Their replies go out together at the end of the turn.
    reading_.swap(toRead_);
    for (auto& c : reading_) c->ReadNow();
    reading_.clear();
    // Serving one connection: done once it has ended, without waiting out its deadline.
    if (!untilIdle || !conns_.empty() || away != 0) events.Turn(timeout(now));
    endTurn();
    ended_.clear();
  }
  if (stopping.load()) {
    // Every connection ends with the loop.
    while (!conns_.empty()) conns_.back()->Expire();
    endTurn();
    ended_.clear();
    replies_.clear();
    toRead_.clear();
  }
}

TransportState::~TransportState() {
  for (const auto& l : listeners) ::close(l->fd);
}

std::shared_ptr<BodyBudget> TransportState::takePeerSlot(const std::string& key) {
  util::MutexLock lock(&peersMu);
  Peer& p = peers[key];
  if (p.connections >= limits.connectionsPerPeer) {
    if (p.connections == 0) peers.erase(key);
    return nullptr;
  }
  if (p.connections++ == 0) p.bodies = std::make_shared<BodyBudget>(limits.bodyMemoryPerPeer);
  return p.bodies;
}

void TransportState::givePeerSlot(const std::string& key) {
  util::MutexLock lock(&peersMu);
  auto it = peers.find(key);
  if (it != peers.end() && --it->second.connections == 0) peers.erase(it);
}

void TransportState::watchListeners(uint32_t events) {
  for (const auto& l : listeners) loops[0]->events.Rewatch(l->fd, events, l.get());
}

void TransportState::resumeAccepting() {
  acceptResumes = Clock::time_point::max();
  watchListeners(kReadable);
}

void TransportState::closeListeners() {
  for (const auto& l : listeners) {
    if (!loops.empty()) loops[0]->events.Unwatch(l->fd);
    ::close(l->fd);
  }
  listeners.clear();
  acceptResumes = Clock::time_point::max();
}

}  // namespace http::internal
