#include "util/login_turns.h"

#include <algorithm>
#include <utility>

namespace util {

namespace internal {

TurnQueue::TurnQueue(const LoginTurnLimits& limits, TimePoint now)
    : limits_(limits), turns_(limits.burst), refilled_(now) {}

void TurnQueue::refill(TimePoint now) {
  if (now <= refilled_) return;
  double seconds = std::chrono::duration<double>(now - refilled_).count();
  turns_ = std::min(limits_.burst, turns_ + seconds * limits_.perSecond);
  refilled_ = now;
}

TurnQueue::Entry TurnQueue::Enter(const std::string& user, TimePoint now) {
  refill(now);
  // Those already waiting come first, whoever they are.
  if (waiting_ == 0 && turns_ >= 1) {
    turns_ -= 1;
    return {kGo};
  }
  auto queue = queues_.find(user);
  size_t mine = queue == queues_.end() ? 0 : queue->second.size();
  if (mine >= limits_.waitingPerUser || waiting_ >= limits_.waitingTotal) return {kRefused};
  if (queue == queues_.end()) {
    queue = queues_.emplace(user, std::deque<uint64_t>()).first;
    ring_.push_back(user);
  }
  uint64_t ticket = nextTicket_++;
  queue->second.push_back(ticket);
  ++waiting_;
  return {kWait, ticket};
}

std::vector<uint64_t> TurnQueue::Grant(TimePoint now) {
  refill(now);
  std::vector<uint64_t> granted;
  while (turns_ >= 1 && !ring_.empty()) {
    std::string user = std::move(ring_.front());
    ring_.pop_front();
    auto queue = queues_.find(user);
    granted.push_back(queue->second.front());
    queue->second.pop_front();
    --waiting_;
    turns_ -= 1;
    if (queue->second.empty()) {
      queues_.erase(queue);
    } else {
      ring_.push_back(std::move(user));
    }
  }
  return granted;
}

void TurnQueue::Refund(TimePoint now) {
  refill(now);
  turns_ = std::min(limits_.burst, turns_ + 1);
}

TurnQueue::TimePoint TurnQueue::NextTurn(TimePoint now) {
  if (waiting_ == 0) return TimePoint::max();
  refill(now);
  if (turns_ >= 1) return now;
  auto wait = std::chrono::duration<double>((1 - turns_) / limits_.perSecond);
  return now + std::chrono::ceil<std::chrono::steady_clock::duration>(wait);
}

}  // namespace internal

LoginTurns::LoginTurns(const LoginTurnLimits& limits, WaitingNote whileWaiting)
    : whileWaiting_(std::move(whileWaiting)), queue_(limits, std::chrono::steady_clock::now()) {}

bool LoginTurns::Take(const std::string& user) {
  MutexLock lock(&mu_);
  internal::TurnQueue::Entry e = queue_.Enter(user, std::chrono::steady_clock::now());
  if (e.outcome != internal::TurnQueue::kWait) return e.outcome == internal::TurnQueue::kGo;
  std::shared_ptr<void> waiting = whileWaiting_ ? whileWaiting_() : nullptr;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    std::vector<uint64_t> granted = queue_.Grant(now);
    if (!granted.empty()) {
      granted_.insert(granted.begin(), granted.end());
      cv_.SignalAll();
    }
    auto mine = granted_.find(e.ticket);
    if (mine != granted_.end()) {
      granted_.erase(mine);
      return true;
    }
    // Whoever wakes at the next turn hands it out; a refund may bring it sooner.
    auto next = queue_.NextTurn(now);
    if (next == internal::TurnQueue::TimePoint::max()) {
      cv_.Wait(&mu_);
    } else {
      (void)cv_.WaitUntil(&mu_, next);
    }
  }
}

void LoginTurns::Passed() {
  MutexLock lock(&mu_);
  queue_.Refund(std::chrono::steady_clock::now());
  cv_.SignalAll();
}

size_t LoginTurns::Waiting() {
  MutexLock lock(&mu_);
  return queue_.Waiting();
}

}  // namespace util
