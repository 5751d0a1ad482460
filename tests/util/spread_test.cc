// The draws that keep a room of agents out of step: waits within half and one and a half times
// their mean, keeping the mean, and address orders that are every order.
#include "util/spread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include "support/scoped_override.h"
#include "util/stop_signal.h"
#include "util/testing.h"

namespace {

using std::chrono::milliseconds;

TEST(SpreadTest, WaitsStayWithinHalfAndOneAndAHalfAndKeepTheirMean) {
  util::Spread spread(20240601);
  for (milliseconds mean :
       {milliseconds(5000), milliseconds(10000), milliseconds(20000), milliseconds(7)}) {
    constexpr int kDraws = 20000;
    double sum = 0;
    milliseconds low = mean * 2, high{0};
    for (int i = 0; i < kDraws; ++i) {
      milliseconds w = spread.Around(mean);
      sum += static_cast<double>(w.count());
      low = std::min(low, w);
      high = std::max(high, w);
    }
    EXPECT_GE(low, mean / 2) << mean.count();
    EXPECT_LE(high, mean * 3 / 2) << mean.count();
    // The whole range is used, not a narrow band around the mean (to the millisecond).
    EXPECT_LT(low.count(), mean.count() * 0.52 + 1) << mean.count();
    EXPECT_GT(high.count(), mean.count() * 1.48 - 1) << mean.count();
    // Uniform over a range of width mean: the standard error of the mean is mean/sqrt(12 n).
    EXPECT_NEAR(sum / kDraws, static_cast<double>(mean.count()), mean.count() * 0.01)
        << mean.count();
  }
  EXPECT_EQ(spread.Around(milliseconds(0)), milliseconds(0));
}

TEST(SpreadTest, OrdersArePermutationsAndEachAddressLeadsAsOften) {
  util::Spread spread(7);
  std::map<size_t, int> first;
  constexpr int kOrders = 3000;
  for (int i = 0; i < kOrders; ++i) {
    std::vector<size_t> order = spread.Order(3);
    std::vector<size_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted, (std::vector<size_t>{0, 1, 2}));
    ++first[order[0]];
  }
  for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(first[k], kOrders / 3, kOrders / 10) << k;
  EXPECT_TRUE(spread.Order(0).empty());
}

TEST(SpreadTest, TheProcessGeneratorDrawsWithinTheSameBounds) {
  for (int i = 0; i < 1000; ++i) {
    milliseconds w = util::SpreadAround(milliseconds(10000));
    ASSERT_GE(w, milliseconds(5000));
    ASSERT_LE(w, milliseconds(15000));
  }
  EXPECT_EQ(util::SpreadOrder(4).size(), 4u);
}

// The broker's waits: spread around the timer seam's length, so tests keep their short waits, and
// still cut short by a stop.
TEST(SpreadTest, WaitAboutSpreadsTheSeamsLength) {
  testsupport::ScopedOverride scale(util::SetTimerScaleForTesting, 0.001);  // 10 s -> 10 ms
  util::StopSignal stop;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop.WaitAbout(std::chrono::seconds(10)));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, milliseconds(5));
    // Unscaled, no draw is shorter than 5 s.
    EXPECT_LT(took, std::chrono::seconds(5));
  }
  stop.Stop();
  EXPECT_FALSE(stop.WaitAbout(std::chrono::seconds(10)));
}

}  // namespace
