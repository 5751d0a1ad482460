// Whose password check runs next. At most two wrong passwords a second are checked, however many
// ask; checks beyond that wait their turn, the turns going round-robin among those who ask, so
// one asker's guessing never delays another's sign-in. The worker keeps one, whose askers are the
// local users owning the connections; the monitor keeps its own over the names it is asked about,
// so the rate holds whatever the worker sends.
//
//   util::LoginTurns turns;
//   if (!turns.Take(user)) return refuseAtOnce();   // too many of this user's checks wait
//   bool passed = ...;                              // ask PAM
//   if (passed) turns.Passed();                     // only wrong passwords use up the rate
//
// A check that passes gives its turn back, so administrators signing in cost no guessing budget.
// No account is ever locked: the rate is the agent's, not an account's. Safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/mutex.h"

namespace util {

struct LoginTurnLimits {
  // Wrong passwords checked per second, agent-wide; pam_unix alone would allow 40 a second.
  double perSecond = 2;
  // Checks that may start at once after a quiet spell.
  double burst = 2;
  // Checks of one user that may wait; the next one is answered 401 at once.
  size_t waitingPerUser = 16;
  // Checks of all users that may wait: each waits on a thread of its own.
  size_t waitingTotal = 256;
};

namespace internal {

// The bookkeeping alone: no threads, no clock of its own; the caller says what time it is, so
// tests drive it with time of their own. Not thread-safe.
class TurnQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  enum Outcome { kGo, kWait, kRefused };
  struct Entry {
    Outcome outcome;
    uint64_t ticket = 0;  // for kWait: what Grant hands out when the turn comes
  };

  TurnQueue(const LoginTurnLimits& limits, TimePoint now);

  // A new check of user at now: it may start (a turn taken), must wait, or is refused.
  Entry Enter(const std::string& user, TimePoint now);
  // The turns available at now, handed round-robin to the waiting users, each user's checks in
  // the order they came: the tickets that may start.
  std::vector<uint64_t> Grant(TimePoint now);
  // A check that passed gives its turn back.
  void Refund(TimePoint now);
  // When the next turn comes while checks wait; TimePoint::max() while none waits.
  TimePoint NextTurn(TimePoint now);
  size_t Waiting() const { return waiting_; }

 private:
  void refill(TimePoint now);

  const LoginTurnLimits limits_;
  double turns_;
  TimePoint refilled_;
  uint64_t nextTicket_ = 1;
  size_t waiting_ = 0;
  std::map<std::string, std::deque<uint64_t>> queues_;  // only users with waiting checks
  std::deque<std::string> ring_;                        // those users, next turn first
};

}  // namespace internal

class LoginTurns {
 public:
  // Made when a check starts to wait and dropped when it stops: a thread pool's note that the
  // thread waits rather than works (the HTTP workers' WaitingScope).
  using WaitingNote = std::function<std::shared_ptr<void>()>;

  explicit LoginTurns(const LoginTurnLimits& limits = LoginTurnLimits(),
                      WaitingNote whileWaiting = nullptr);

  // Blocks until user's check may start: true then. False at once when too many of user's checks
  // (or of all users) already wait.
  [[nodiscard]] bool Take(const std::string& user) EXCLUDES(mu_);
  // The check that Take let start passed: its turn goes back.
  void Passed() EXCLUDES(mu_);
  // Checks waiting now.
  size_t Waiting() EXCLUDES(mu_);

 private:
  const WaitingNote whileWaiting_;
  Mutex mu_;
  CondVar cv_;
  internal::TurnQueue queue_ GUARDED_BY(mu_);
  std::set<uint64_t> granted_ GUARDED_BY(mu_);
};

}  // namespace util
