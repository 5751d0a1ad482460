// Whose password check runs next: driven with time of the test's own, so no case depends on how
// fast it runs.
#include "util/login_turns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace util {
namespace {

using internal::TurnQueue;
using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint kT0 = TimePoint() + std::chrono::hours(1);

TEST(TurnQueueTest, AtMostTwoChecksASecondHoweverManyAsk) {
  TurnQueue q(LoginTurnLimits{}, kT0);
  // The burst: two start at once, the third waits.
  EXPECT_EQ(q.Enter("uid 1000", kT0).outcome, TurnQueue::kGo);
  EXPECT_EQ(q.Enter("uid 1000", kT0).outcome, TurnQueue::kGo);
  EXPECT_EQ(q.Enter("uid 1000", kT0).outcome, TurnQueue::kWait);
  EXPECT_TRUE(q.Grant(kT0).empty());
  EXPECT_EQ(q.NextTurn(kT0), kT0 + milliseconds(500));

  // Ten seconds of many users asking all the time: never more than two a second start.
  int started = 2;
  std::vector<std::string> users = {"uid 1000", "uid 1001", "127.0.0.9", "uid 1002"};
  for (int tick = 1; tick <= 100; ++tick) {
    TimePoint now = kT0 + milliseconds(100) * tick;
    for (const std::string& u : users) {
      TurnQueue::Entry e = q.Enter(u, now);
      if (e.outcome == TurnQueue::kGo) ++started;
    }
    started += static_cast<int>(q.Grant(now).size());
    EXPECT_LE(started, 2 + 2 * tick / 10 + 1) << "at tick " << tick;
  }
  EXPECT_GE(started, 2 + 20 - 1);  // and the turns are not wasted either
}

TEST(TurnQueueTest, TurnsGoRoundRobinAndAFloodIsCutAtSixteen) {
  TurnQueue q(LoginTurnLimits{}, kT0);
  ASSERT_EQ(q.Enter("guesser", kT0).outcome, TurnQueue::kGo);
  ASSERT_EQ(q.Enter("guesser", kT0).outcome, TurnQueue::kGo);
  std::vector<uint64_t> guesses;
  for (int i = 0; i < 16; ++i) {
    TurnQueue::Entry e = q.Enter("guesser", kT0);
    ASSERT_EQ(e.outcome, TurnQueue::kWait) << i;
    guesses.push_back(e.ticket);
  }
  // The seventeenth waiting check of one user is refused; another user still gets in line.
  EXPECT_EQ(q.Enter("guesser", kT0).outcome, TurnQueue::kRefused);
  TurnQueue::Entry admin = q.Enter("admin", kT0);
  ASSERT_EQ(admin.outcome, TurnQueue::kWait);
  TurnQueue::Entry other = q.Enter("other", kT0);
  ASSERT_EQ(other.outcome, TurnQueue::kWait);

  // Turns alternate between the users in the order they first waited; each user's own checks go
  // in the order they came. So the administrator waits for one guess, not sixteen.
  std::vector<uint64_t> order;
  for (int half = 1; half <= 8; ++half) {
    for (uint64_t t : q.Grant(kT0 + milliseconds(500) * half)) order.push_back(t);
  }
  std::vector<uint64_t> want = {guesses[0], admin.ticket, other.ticket, guesses[1],
                                guesses[2], guesses[3],   guesses[4],   guesses[5]};
  EXPECT_EQ(order, want);
  // Once some of its checks have gone the guesser may queue again, up to sixteen.
  EXPECT_EQ(q.Enter("guesser", kT0 + milliseconds(4000)).outcome, TurnQueue::kWait);
}

TEST(TurnQueueTest, APassedCheckGivesItsTurnBack) {
  TurnQueue q(LoginTurnLimits{}, kT0);
  ASSERT_EQ(q.Enter("a", kT0).outcome, TurnQueue::kGo);
  ASSERT_EQ(q.Enter("a", kT0).outcome, TurnQueue::kGo);
  TurnQueue::Entry waiting = q.Enter("b", kT0);
  ASSERT_EQ(waiting.outcome, TurnQueue::kWait);
  q.Refund(kT0);  // one of the two was a right password
  EXPECT_EQ(q.Grant(kT0), std::vector<uint64_t>{waiting.ticket});
  // The burst is the cap: refunds do not pile up turns.
  for (int i = 0; i < 5; ++i) q.Refund(kT0 + std::chrono::hours(1));
  TimePoint later = kT0 + std::chrono::hours(1);
  EXPECT_EQ(q.Enter("a", later).outcome, TurnQueue::kGo);
  EXPECT_EQ(q.Enter("a", later).outcome, TurnQueue::kGo);
  EXPECT_EQ(q.Enter("a", later).outcome, TurnQueue::kWait);
}

TEST(TurnQueueTest, AllUsersTogetherWaitWithinTheirBound) {
  LoginTurnLimits limits;
  limits.burst = 1;
  limits.waitingTotal = 3;
  TurnQueue q(limits, kT0);
  ASSERT_EQ(q.Enter("a", kT0).outcome, TurnQueue::kGo);
  EXPECT_EQ(q.Enter("a", kT0).outcome, TurnQueue::kWait);
  EXPECT_EQ(q.Enter("b", kT0).outcome, TurnQueue::kWait);
  EXPECT_EQ(q.Enter("c", kT0).outcome, TurnQueue::kWait);
  EXPECT_EQ(q.Enter("d", kT0).outcome, TurnQueue::kRefused);
  EXPECT_EQ(q.Waiting(), 3u);
  EXPECT_EQ(q.NextTurn(kT0 + std::chrono::seconds(5)), kT0 + std::chrono::seconds(5));
}

}  // namespace
}  // namespace util
