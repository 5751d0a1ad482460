// Whose password check runs next, what is remembered of a check that passed, and how wrong ones
// reach the log: driven with time of the test's own, so no case depends on how fast it runs.
#include "server/login_turns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "server/credential_cache.h"
#include "server/sign_in.h"

namespace server {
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

TEST(CredentialCacheTest, RemembersRightCredentialsForTenMinutesOnly) {
  TimePoint now = kT0;
  CredentialCache cache([&now] { return now; });
  EXPECT_FALSE(cache.Find("alice", "s3cret"));
  cache.Remember("alice", "s3cret", "alice");
  cache.Remember("carol", "pw", "carol-mapped");
  EXPECT_EQ(cache.Find("alice", "s3cret"), "alice");
  EXPECT_EQ(cache.Find("carol", "pw"), "carol-mapped");
  struct Case {
    const char* user;
    const char* password;
  } misses[] = {{"alice", "s3cre"},  {"alice", "s3cret "}, {"alic", "es3cret"},
                {"Alice", "s3cret"}, {"bob", "s3cret"},    {"alice", ""}};
  for (const auto& m : misses) EXPECT_FALSE(cache.Find(m.user, m.password)) << m.user;

  now = kT0 + CredentialCache::kLifetime - milliseconds(1);
  EXPECT_TRUE(cache.Find("alice", "s3cret"));  // use does not extend it
  now = kT0 + CredentialCache::kLifetime;
  EXPECT_FALSE(cache.Find("alice", "s3cret"));
}

TEST(CredentialCacheTest, KeepsTheNewestWhenFull) {
  TimePoint now = kT0;
  CredentialCache cache([&now] { return now; });
  for (size_t i = 0; i <= CredentialCache::kCapacity; ++i) {
    cache.Remember("u" + std::to_string(i), "p", "u" + std::to_string(i));
  }
  EXPECT_FALSE(cache.Find("u0", "p"));
  EXPECT_TRUE(cache.Find("u1", "p"));
  EXPECT_TRUE(cache.Find("u" + std::to_string(CredentialCache::kCapacity), "p"));
}

TEST(CredentialCacheTest, AClaimedCheckIsSettledOnceAndOnlyARightOneRemembered) {
  CredentialCache cache;
  std::optional<std::string> outcome;
  EXPECT_EQ(cache.Await("alice", "wrong", false, &outcome), Pending::kNone);
  ASSERT_EQ(cache.Await("alice", "wrong", true, &outcome), Pending::kClaimed);
  cache.Settle("alice", "wrong", std::nullopt);
  EXPECT_FALSE(cache.Find("alice", "wrong"));
  // Settled means no longer running: the next caller checks for itself.
  EXPECT_EQ(cache.Await("alice", "wrong", true, &outcome), Pending::kClaimed);
  cache.Settle("alice", "wrong", std::nullopt);

  ASSERT_EQ(cache.Await("alice", "right", true, &outcome), Pending::kClaimed);
  // Whoever asks while it runs waits and shares its outcome (or, come too late, finds none
  // running).
  std::future<void> waiter = std::async(std::launch::async, [&] {
    std::optional<std::string> shared;
    if (cache.Await("alice", "right", false, &shared) == Pending::kSettled) {
      EXPECT_EQ(shared, "alice");
    }
  });
  cache.Settle("alice", "right", "alice");
  waiter.get();
  EXPECT_EQ(cache.Find("alice", "right"), "alice");
}

TEST(LineBudgetTest, OneLinePerIntervalCountingTheRest) {
  internal::LineBudget budget;
  milliseconds every(10000);
  EXPECT_EQ(budget.Take(kT0, every), 0u);
  EXPECT_FALSE(budget.Take(kT0 + milliseconds(1), every));
  EXPECT_FALSE(budget.Take(kT0 + milliseconds(9999), every));
  EXPECT_EQ(budget.Take(kT0 + milliseconds(10000), every), 2u);
  EXPECT_EQ(budget.Take(kT0 + milliseconds(30000), every), 0u);
}

}  // namespace
}  // namespace server
