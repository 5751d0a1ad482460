// The access line's text, as LogMiddleware writes it after the logger's prefix.
#include "http/middleware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace {

TEST(AccessLineTest, LatencyInNanosecondsAndTheStartTimeInLocalTime) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 9;
  tm.tm_min = 15;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  auto start = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(http::internal::AccessLine(start, 200, 1500000, "127.0.0.1", "POST", "/x", ""),
            "[HTTP] 2025-03-01 09:15:07 |\033[42m 200 \033[0m| 1500000 | 127.0.0.1 |  | /x");
  EXPECT_EQ(http::internal::AccessLine(start, 500, 7, "::1", "GET", "/y", "z=1"),
            "[HTTP] 2025-03-01 09:15:07 || 7 | ::1 | \033[44m GET \033[0m | /y?z=1");
}

}  // namespace
