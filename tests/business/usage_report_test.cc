/*
 * Checks the usage report by scripting the statistics it reads and comparing the returned text,
 * the printed sections and the log. Tests on the fixture fill the fake sources and install them
 * before asking for a report, while the last test installs none and reads the real machine.
 * Printed text is captured around the call, and the capture is stopped before the first assertion.
 */
#include "business/usage_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "support/capture.h"
#include "support/scoped_override.h"
#include "util/fake_stat_sources.h"
#include "util/testing.h"

namespace business {
namespace {

using util::SetTimerScaleForTesting;

// The report over scripted statistics: two /proc/stat samples, one file system, one meminfo text.
class UsageTest : public ::testing::Test {
 protected:
  testsupport::FakeStatSources src_;
};

TEST_F(UsageTest, ReportsEachProcessorAndTheMeans) {
  // A processor's total is the sum of its columns, with the fourth and fifth counted as idle. cpu0
  // goes from 1000 to 1100 with idle up by 50; cpu1 goes from 1000 to 1100 with idle up by 55 + 20
  // = 75. The mean is (50 + 25) / 2 = 37.5. The leading cpu line would give 200 of 300 and is not
  // what the mean comes from.
  src_.stat = {
      "cpu  400 0 400 1200 0 0 0 0 0 0\n"
      "cpu0 100 0 100 800 0 0 0 0 0 0\n"
      "cpu1 300 0 300 400 0 0 0 0 0 0\n"
      "intr 1 2 3\n",
      // cpu0: 50 busy of 100; cpu1: 25 busy (iowait counts as idle) of 100.
      "cpu  500 0 500 1300 0 0 0 0 0 0\n"
      "cpu0 125 0 125 850 0 0 0 0 0 0\n"
      "cpu1 310 5 305 455 20 0 0 5 0 0\n",
  };
  src_.Install();
  testsupport::OutputCapture out;
  auto start = std::chrono::steady_clock::now();
  PCUsage u = GetPCUsage();
  auto took = std::chrono::steady_clock::now() - start;
  std::string printed = out.Stop();
  ASSERT_TRUE(u.status.ok()) << u.status.message();
  // Memory: 4 GiB total, used = 4 - 1 - 0.25 - 0.5 - 0.25 = 2 GiB.
  EXPECT_EQ(u.text, "cpu: 37.50%;磁盘使用率: 50.00%;内存使用率: 50.00%");
  // Used and remaining memory add up to 3 GB, not 4: remaining is the 1 GiB of free memory, and
  // the other 1 GiB taken off the total has no line of its own.
  EXPECT_EQ(
      printed,
      "CPU 使用率：\n"
      "CPU核心 0: 50.00%\n"
      "CPU核心 1: 25.00%\n"
      "\n磁盘使用率：\n总空间: 1.00 GB\n已用空间: 0.50 GB\n剩余空间: 0.50 GB\n使用率: 50.00%\n"
      "\n内存使用率：\n总内存: 4.00 GB\n已用内存: 2.00 GB\n剩余内存: 1.00 GB\n"
      "内存使用率: 50.00%\n"
      "cpu: 37.50%;磁盘使用率: 50.00%;内存使用率: 50.00%\n");
  EXPECT_EQ(src_.statCalls, 2u);
  EXPECT_LT(took, std::chrono::seconds(2));  // the 5 s window runs on the scaled timer
}

TEST_F(UsageTest, EdgeFigures) {
  // No processor lines: the mean is not a number; an empty file system is 0 % used.
  src_.stat = {"cpu  1 2 3 4\n", "cpu  2 3 4 5\n"};
  // With zero blocks, used plus available is zero. That 0 / 0 must come out as 0.00, unlike the
  // mean over no processors, which stays NaN.
  src_.fs = {4096, 0, 0, 0};
  src_.Install();
  testsupport::OutputCapture out;
  PCUsage u = GetPCUsage();
  std::string printed = out.Stop();
  ASSERT_TRUE(u.status.ok()) << u.status.message();
  EXPECT_EQ(u.text, "cpu: NaN%;磁盘使用率: 0.00%;内存使用率: 50.00%");
  EXPECT_EQ(printed.rfind("CPU 使用率：\n\n磁盘使用率：\n", 0), 0u) << printed;
}

TEST_F(UsageTest, DiskPercentIsOfUsedPlusAvailable) {
  src_.stat = {"cpu0 0 0 0 100\n", "cpu0 0 0 0 200\n"};
  src_.fs = {1024, 1000, 400, 200};  // used 600, available 200 -> 75 %
  src_.Install();
  testsupport::OutputCapture out;
  PCUsage u = GetPCUsage();
  out.Stop();
  // Measured against all 1000 blocks the figure would be 60 %; the 200 blocks that are neither
  // used nor available are left out of the divisor.
  EXPECT_EQ(u.text, "cpu: 0.00%;磁盘使用率: 75.00%;内存使用率: 50.00%");
}

TEST_F(UsageTest, FailedReadingIsLoggedAndReturnedWithoutEndingTheProcess) {
  struct Case {
    const char* name;
    std::vector<std::string> stat;
    std::string fsError, mem, memError;
    std::string error;
    // How far the report got before the reading failed; an empty prefix matches any output.
    std::string printedPrefix;
  } cases[] = {
      {"cpu", {}, "", "", "", "no more samples", ""},
      {"cpu garbage",
       {"cpu0 1 x 3 4\n"},
       "",
       "",
       "",
       "parse /proc/stat: bad value \"x\" for cpu0",
       ""},
      {"disk",
       {"cpu0 0 0 0 1\n", "cpu0 0 0 0 2\n"},
       "statvfs /: denied",
       "",
       "",
       "statvfs /: denied",
       "CPU 使用率：\nCPU核心 0: 0.00%\n"},
      {"memory",
       {"cpu0 0 0 0 1\n", "cpu0 0 0 0 2\n"},
       "",
       "",
       "open /proc/meminfo: gone",
       "open /proc/meminfo: gone",
       "CPU 使用率：\nCPU核心 0: 0.00%\n\n磁盘使用率：\n"},
      {"memory total missing",
       {"cpu0 0 0 0 1\n", "cpu0 0 0 0 2\n"},
       "",
       "MemFree: 1 kB\n",
       "",
       "parse /proc/meminfo: MemTotal missing",
       "CPU 使用率：\n"},
  };
  for (const Case& c : cases) {
    src_.stat = c.stat;
    src_.statCalls = 0;
    src_.fsError = c.fsError;
    // Text set here stays in src_ for the cases that follow, so the one case that sets it comes
    // last.
    if (!c.mem.empty()) src_.mem = c.mem;
    src_.memError = c.memError;
    src_.Install();
    testsupport::LogCapture logs;
    testsupport::OutputCapture out;
    PCUsage u = GetPCUsage();
    std::string printed = out.Stop();
    EXPECT_FALSE(u.status.ok()) << c.name;
    EXPECT_EQ(u.status.message(), c.error) << c.name;
    EXPECT_EQ(u.text, "") << c.name;
    EXPECT_NE(logs.Text().find("ERROR - " + c.error), std::string::npos) << c.name;
    EXPECT_EQ(printed.rfind(c.printedPrefix, 0), 0u) << c.name << ": " << printed;
    // The match is case-sensitive: it finds the closing summary line but not the CPU headings.
    EXPECT_EQ(printed.find("cpu: "), std::string::npos) << c.name;
  }
}

TEST(UsageSystem, RealStatisticsGiveTheThreeFields) {
  testsupport::ScopedOverride scale(SetTimerScaleForTesting, 0.02);
  testsupport::OutputCapture out;
  PCUsage u = GetPCUsage();
  out.Stop();
  ASSERT_TRUE(u.status.ok()) << u.status.message();
  // Requiring digits also rules out a NaN mean.
  EXPECT_TRUE(
      std::regex_match(u.text, std::regex("cpu: [0-9]+\\.[0-9]{2}%;磁盘使用率: [0-9]+\\.[0-9]{2}%;"
                                          "内存使用率: [0-9]+\\.[0-9]{2}%")))
      << u.text;
}

}  // namespace
}  // namespace business
