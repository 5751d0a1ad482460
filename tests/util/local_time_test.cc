// The one formatter of local dates and times, in each form the agent writes.
#include "util/local_time.h"

#include <gtest/gtest.h>

#include <string>

#include "support/support.h"

namespace util {
namespace {

// The first row's 999 milliseconds must be dropped, not rounded: 09:05:07.999 still prints as
// 09:05:07. Its single-digit month, day and hour show the zero padding.
TEST(LocalTimeTest, EveryFormIsZeroPaddedLocalTime) {
  struct Case {
    std::chrono::system_clock::time_point t;
    const char* date;
    // The date as one decimal number, year * 10000 + month * 100 + day, so 2025-03-01 gives
    // 20250301.
    int day;
    const char* dateTime;
    const char* accessLine;  // the request logger's form
    const char* plainLog;    // the plain process log's form
  } cases[] = {
      {testsupport::LocalTime(2025, 3, 1, 9, 5, 7, 999), "2025-03-01", 20250301,
       "2025-03-01 09:05:07", "2025/03/01 - 09:05:07", "2025/03/01 09:05:07"},
      {testsupport::LocalTime(2024, 12, 31, 23, 59, 59, 0), "2024-12-31", 20241231,
       "2024-12-31 23:59:59", "2024/12/31 - 23:59:59", "2024/12/31 23:59:59"},
      {testsupport::LocalTime(2000, 1, 2, 3, 4, 5, 0), "2000-01-02", 20000102,
       "2000-01-02 03:04:05", "2000/01/02 - 03:04:05", "2000/01/02 03:04:05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dateTime);
    EXPECT_EQ(LocalDate(c.t), c.date);
    EXPECT_EQ(LocalDay(c.t), c.day);
    EXPECT_EQ(FormatDateTime(c.t), c.dateTime);
    // Starting from a non-empty string proves that the call appends and keeps what the caller
    // already wrote.
    std::string line = "[";
    AppendDateTime(c.t, line);
    EXPECT_EQ(line, std::string("[") + c.dateTime);
    std::string access, plain;
    // The character goes between the date's parts, the string between date and time; the colons
    // stay.
    AppendDateTime(c.t, '/', " - ", access);
    AppendDateTime(c.t, '/', " ", plain);
    EXPECT_EQ(access, c.accessLine);
    EXPECT_EQ(plain, c.plainLog);
  }
}

}  // namespace
}  // namespace util
