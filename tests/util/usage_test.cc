#include "util/usage.h"
#include "util/testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scoped_override.h"
#include "util/fake_stat_sources.h"

namespace util {
namespace {

class UsageFiguresTest : public ::testing::Test {
 protected:
  testsupport::FakeStatSources src_;
};

TEST_F(UsageFiguresTest, CpuIsTheBusyShareOfEachProcessorBetweenTwoSamples) {
  // For cpu1 the totals go from 1000 to 1100 while idle plus iowait grows by 55 + 20 = 75, leaving
  // 25 busy. The aggregate "cpu" line yields no entry.
  src_.stat = {
      "cpu  400 0 400 1200\ncpu0 100 0 100 800 0 0 0 0 0 0\ncpu1 300 0 300 400\ncpu9 1 1 1 1\n",
      // cpu0: 50 of 100; cpu1: 25 of 100 (iowait idle, steal busy); cpu9 went away.
      "cpu  0 0 0 0\ncpu0 125 0 125 850 0 0 0 0 0 0\ncpu1 310 5 305 455 20 0 0 5 0 0\n",
  };
  src_.Install();
  std::vector<double> cpus;
  ASSERT_TRUE(SampleCpuPercents(&cpus).ok());
  EXPECT_EQ((std::vector<double>{50.0, 25.0}), cpus);
  EXPECT_EQ(2u, src_.statCalls);
}

TEST_F(UsageFiguresTest, DiskAndMemoryInBytes) {
  src_.fs = {1024, 1000, 400, 200};  // used 600 blocks, 200 available to users
  src_.mem =
      "MemTotal: 4096 kB\nMemFree: 1024 kB\nBuffers: 512 kB\nCached: 512 kB\n"
      "SReclaimable: 0 kB\nMemAvailable: 9999 kB\n";
  src_.Install();
  DiskUsage disk;
  ASSERT_TRUE(ReadDiskUsage(&disk).ok());
  EXPECT_EQ(1024000u, disk.total);
  EXPECT_EQ(614400u, disk.used);
  EXPECT_EQ(204800u, disk.free);
  // The share is used / (used + available), 600 / (600 + 200), not 600 of all 1000 blocks.
  EXPECT_DOUBLE_EQ(75.0, disk.usedPercent);
  MemoryUsage mem;
  ASSERT_TRUE(ReadMemoryUsage(&mem).ok());
  EXPECT_EQ(4096u * 1024, mem.total);
  // Used is 4096 - 1024 - 512 - 512 - 0 = 2048 kB. MemAvailable exceeds the total here, so using
  // it would show.
  EXPECT_EQ(2048u * 1024, mem.used);
  EXPECT_EQ(1024u * 1024, mem.free);
  EXPECT_DOUBLE_EQ(50.0, mem.usedPercent);
}

// The Windows sources hand GetSystemTimes, GlobalMemoryStatusEx and GetDiskFreeSpaceExW over in
// these forms; the figures must come out as the API's own would.
TEST_F(UsageFiguresTest, WindowsFiguresGiveTheSameFigures) {
  // Kernel time includes idle time: busy 400 of 1200, then 500 of 1400.
  src_.stat = {CpuLineOfSystemTimes(800, 1000, 200), CpuLineOfSystemTimes(900, 1150, 250)};
  src_.mem = MemInfoOfPhysical(8ull << 30, 2ull << 30);
  src_.fs = {1, 5000000000, 1000000000, 750000000};  // bytes; 250 MB held back by a quota
  src_.Install();
  std::vector<double> cpus;
  ASSERT_TRUE(SampleCpuPercents(&cpus).ok());
  EXPECT_EQ((std::vector<double>{50.0}), cpus);
  MemoryUsage mem;
  ASSERT_TRUE(ReadMemoryUsage(&mem).ok());
  EXPECT_EQ(8ull << 30, mem.total);
  EXPECT_EQ(6ull << 30, mem.used);
  EXPECT_EQ(2ull << 30, mem.free);
  EXPECT_DOUBLE_EQ(75.0, mem.usedPercent);
  DiskUsage disk;
  ASSERT_TRUE(ReadDiskUsage(&disk).ok());
  EXPECT_EQ(5000000000u, disk.total);
  EXPECT_EQ(4000000000u, disk.used);
  EXPECT_EQ(750000000u, disk.free);
  // A kernel count below the idle one (never seen, but it is outside input) is no busy time.
  EXPECT_EQ("cpu0 7 0 0 9\n", CpuLineOfSystemTimes(9, 5, 7));
}

TEST_F(UsageFiguresTest, MalformedTextsAreErrors) {
  // An empty stat list selects the memory reader. The "no more samples" row has a valid first
  // sample, so the second read is what fails.
  struct Case {
    std::vector<std::string> stat;
    std::string mem;
    std::string error;
  } cases[] = {
      {{"cpu0 1 x 3 4\n"}, "", "parse /proc/stat: bad value \"x\" for cpu0"},
      {{"cpu0 1 -2 3 4\n"}, "", "parse /proc/stat: bad value \"-2\" for cpu0"},
      {{"cpu0 1 2 3\n"}, "", "parse /proc/stat: short line for cpu0"},
      {{"cpu0 1 2 3 4\n"}, "", "no more samples"},
      {{}, "MemFree: 1 kB\n", "parse /proc/meminfo: MemTotal missing"},
      {{}, "MemTotal: lots\n", "parse /proc/meminfo: bad value for MemTotal"},
  };
  for (const Case& c : cases) {
    src_.stat = c.stat;
    src_.statCalls = 0;
    src_.mem = c.mem;
    src_.Install();
    std::vector<double> cpus;
    MemoryUsage mem;
    Status st = c.stat.empty() ? ReadMemoryUsage(&mem) : SampleCpuPercents(&cpus);
    EXPECT_EQ(c.error, st.message());
  }
}

TEST(UsageSystemTest, RealStatisticsAreReadable) {
  std::vector<double> cpus;
  Status st;
  {
    testsupport::ScopedOverride scale(SetTimerScaleForTesting, 0.02);
    st = SampleCpuPercents(&cpus);
  }
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_FALSE(cpus.empty());
  DiskUsage disk;
  ASSERT_TRUE(ReadDiskUsage(&disk).ok());
  EXPECT_GT(disk.total, 0u);
  MemoryUsage mem;
  ASSERT_TRUE(ReadMemoryUsage(&mem).ok());
  EXPECT_GT(mem.total, 0u);
}

}  // namespace
}  // namespace util
