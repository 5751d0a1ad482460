// What is remembered of a check that passed, and how wrong ones reach the log: driven with time of
// the test's own, so no case depends on how fast it runs.
#include "server/credential_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "server/sign_in.h"

namespace server {
namespace {

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint kT0 = TimePoint() + std::chrono::hours(1);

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
