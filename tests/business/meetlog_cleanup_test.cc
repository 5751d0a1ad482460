// Client log clean-up: the six-month cut-off, what the walk deletes and what it never touches.
#include "business/meetlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "meetlog_fixture.h"
#include "support/fake_server.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/seams.h"

namespace business {
namespace {

using meetlogtest::exists;
using meetlogtest::MeetLogTest;
using meetlogtest::setMtime;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::Count;
using testsupport::MakeDirs;
using testsupport::TempDir;
using Clock = std::chrono::system_clock;
using std::chrono::seconds;
using testsupport::LocalTime;
using testsupport::UtcTime;

class CutOffTest : public MeetLogTest {
 protected:
  // The clean-up's cut-off at the clock's now is want: a file modified a microsecond before it is
  // deleted, one modified at it stays.
  void ExpectCutOff(Clock::time_point now, Clock::time_point want) {
    now_ = now;
    std::string before = Log(web_ + "/before.log", "b", want - std::chrono::microseconds(1));
    std::string at = Log(web_ + "/at.log", "a", want);
    Run("");
    EXPECT_FALSE(exists(before)) << out_;
    EXPECT_TRUE(exists(at)) << out_;
  }
};

TEST_F(CutOffTest, MovesBackSixCalendarMonthsKeepingTheTimeOfDay) {
  struct Case {
    Clock::time_point now;
    Clock::time_point want;
  };
  const std::vector<Case> cases = {
      {LocalTime(2023, 8, 31, 10, 11, 12), LocalTime(2023, 3, 3, 10, 11, 12)},
      {LocalTime(2024, 8, 31, 10, 11, 12), LocalTime(2024, 3, 2, 10, 11, 12)},
      {LocalTime(2024, 12, 31, 23, 59, 59), LocalTime(2024, 7, 1, 23, 59, 59)},
      {LocalTime(2024, 1, 15, 0, 0, 0), LocalTime(2023, 7, 15, 0, 0, 0)},
      {LocalTime(2024, 6, 30, 6, 0, 0), LocalTime(2023, 12, 30, 6, 0, 0)},
      {LocalTime(2024, 11, 20, 12, 0, 0) + std::chrono::milliseconds(250),
       LocalTime(2024, 5, 20, 12, 0, 0) + std::chrono::milliseconds(250)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Clock::to_time_t(c.now));
    ExpectCutOff(c.now, c.want);
  }
}

TEST_F(CutOffTest, KeepsTheWallClockAcrossADaylightSavingChange) {
  testsupport::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  // 10:00 summer time (08:00 UTC) gives 10:00 winter time (09:00 UTC), and the other way round.
  ExpectCutOff(UtcTime(2024, 9, 15, 8, 0, 0), UtcTime(2024, 3, 15, 9, 0, 0));
  ExpectCutOff(UtcTime(2024, 12, 15, 9, 0, 0), UtcTime(2024, 6, 15, 8, 0, 0));
}

TEST_F(MeetLogTest, CleanUpDeletesOnlyEntriesOlderThanTheCutOff) {
  Log(web_ + "/a-old.log", "a", cutoff_ - seconds(1));
  Log(web_ + "/b-edge.log", "b", cutoff_);
  Log(web_ + "/sub/c-old.log", "c", cutoff_ - std::chrono::hours(24 * 30));
  Log(web_ + "/sub/d-new.log", "d");
  setMtime(web_ + "/sub", cutoff_ - std::chrono::hours(24 * 400));

  Run("");

  // The web logs' walk, then the (empty) console logs'.
  EXPECT_EQ(out_, "Deleting: " + web_ + "/a-old.log (Last Modified: 2024-05-20)\n" +
                      "Deleting: " + web_ + "/sub/c-old.log (Last Modified: 2024-04-20)\n" +
                      "Cleanup completed\n" + "Cleanup completed\n");
  EXPECT_THAT(err_, IsEmpty());
  EXPECT_FALSE(exists(web_ + "/a-old.log"));
  EXPECT_TRUE(exists(web_ + "/b-edge.log"));
  EXPECT_FALSE(exists(web_ + "/sub/c-old.log"));
  EXPECT_TRUE(exists(web_ + "/sub/d-new.log"));
  EXPECT_TRUE(exists(web_ + "/sub"));
}

// Only the client's own regular files are deleted: a link stays, however old, and what it points to
// is never reached.
TEST_F(MeetLogTest, CleanUpDeletesRegularFilesOnlyAndNeverFollowsLinks) {
  TempDir outside;
  std::string oldOutside = Log(outside / "old.log", "keep me", cutoff_ - std::chrono::hours(24));
  Log(outside / "dir/old.log", "keep me too", cutoff_ - std::chrono::hours(24));
  std::string newTarget = Log(web_ + "/target.log", "t");
  ASSERT_EQ(::symlink(newTarget.c_str(), (web_ + "/link-old").c_str()), 0);
  setMtime(web_ + "/link-old", cutoff_ - seconds(5));
  ASSERT_EQ(::symlink(oldOutside.c_str(), (web_ + "/link-new").c_str()), 0);
  setMtime(web_ + "/link-new", now_);
  ASSERT_EQ(::symlink((outside / "dir").c_str(), (web_ + "/link-dir").c_str()), 0);
  setMtime(web_ + "/link-dir", now_);

  Run("");

  EXPECT_EQ(out_, "Cleanup completed\nCleanup completed\n");
  EXPECT_TRUE(exists(web_ + "/link-old"));
  EXPECT_TRUE(exists(newTarget));
  EXPECT_TRUE(exists(web_ + "/link-new"));
  EXPECT_TRUE(exists(oldOutside));
  EXPECT_TRUE(exists(outside / "dir/old.log"));
}

TEST_F(MeetLogTest, MissingWebLogsStillCleansConsoleLogs) {
  std::filesystem::remove_all(web_);
  Log(cons_ + "/console-2024-01-02.log", "x", cutoff_ - seconds(1));

  Run("");

  EXPECT_EQ(out_, "Error: lstat " + web_ + ": no such file or directory\n" + "Deleting: " + cons_ +
                      "/console-2024-01-02.log (Last Modified: 2024-05-20)\n" +
                      "Cleanup completed\n");
  EXPECT_FALSE(exists(cons_ + "/console-2024-01-02.log"));
}

// Builds and removes a directory chain whose full path is longer than the system accepts, working
// relative to open directories as only that reaches it.
void makeDeepChain(const std::string& base, const std::string& name, int levels) {
  int fd = ::open(base.c_str(), O_DIRECTORY | O_RDONLY);
  for (int i = 0; i < levels; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

void removeTreeAt(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_DIRECTORY | O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  DIR* d = ::fdopendir(fd);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  for (const std::string& n : names) removeTreeAt(::dirfd(d), n);
  ::closedir(d);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

TEST_F(MeetLogTest, FirstErrorEndsTheWalk) {
  Log(web_ + "/a.log", "a", cutoff_ - seconds(1));
  MakeDirs(web_ + "/b");
  makeDeepChain(web_ + "/b", std::string(200, 'd'), 25);
  Log(web_ + "/c.log", "c", cutoff_ - seconds(1));

  Run("");

  int b = ::open((web_ + "/b").c_str(), O_DIRECTORY | O_RDONLY);
  removeTreeAt(b, std::string(200, 'd'));
  ::close(b);

  EXPECT_THAT(out_, HasSubstr("Deleting: " + web_ + "/a.log"));
  EXPECT_THAT(out_, HasSubstr("\nError: "));
  // The web logs' walk ends at the error; only the console logs' walk completes.
  EXPECT_THAT(out_, EndsWith("file name too long\nCleanup completed\n"));
  EXPECT_EQ(Count(out_, "Cleanup completed"), 1) << out_;
  EXPECT_FALSE(exists(web_ + "/a.log"));
  EXPECT_TRUE(exists(web_ + "/c.log"));
}

}  // namespace
}  // namespace business
