// Client log clean-up and upload, with XDG_CONFIG_HOME pointing at a temporary directory, a fixed
// clock, and a fake platform on a test address (meetlog_fixture.h).
#include "business/meetlog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "meetlog_fixture.h"
#include "support/fake_server.h"
#include "support/support.h"
#include "util/seams.h"

namespace business {
namespace {

using meetlogtest::LogUploadTest;

// A requested day's file is uploaded from the day of a strict date and time; any other time or
// type uploads nothing, even where a file of a name formed from it lies ready.
TEST_F(LogUploadTest, LogPathTakesTheDayOfAStrictDateAndTime) {
  struct Case {
    std::string type;
    std::string time;
    std::string want;  // relative to the data directory; empty: no path
  };
  const std::vector<Case> cases = {
      {"1", "2024-05-01 08:30:00", "meetlogs/weblogs/web-2024-05-01.log"},
      {"2", "2024-05-01 23:59:59", "meetlogs/conslogs/console-2024-05-01.log"},
      {"1", "2024-02-29 00:00:00", "meetlogs/weblogs/web-2024-02-29.log"},
      {"2", "2000-02-29 10:00:00", "meetlogs/conslogs/console-2000-02-29.log"},
      {"3", "2024-05-01 08:30:00", ""},
      {" 1", "2024-05-01 08:30:00", ""},
      {"1 ", "2024-05-01 08:30:00", ""},
      {"", "2024-05-01 08:30:00", ""},
      {"1", "2024-05-01", ""},
      {"1", "2024-02-30 08:00:00", ""},
      {"1", "2023-02-29 08:00:00", ""},
      {"1", "1900-02-29 08:00:00", ""},
      {"1", "2024-13-01 08:00:00", ""},
      {"1", "2024-00-10 08:00:00", ""},
      {"1", "2024-05-00 08:00:00", ""},
      {"1", "2024-05-01 24:00:00", ""},
      {"1", "2024-05-01 08:60:00", ""},
      {"1", "2024-05-01 08:30:60", ""},
      {"1", "2024-05-01 08:30:00.5", ""},
      {"1", "2024-05-01 08:30:00 ", ""},
      {"1", "2024-05-01T08:30:00", ""},
      {"1", "2024-5-01 08:30:00", ""},
      {"1", "2024-05-01 8:30:00", ""},
      {"1", "+024-05-01 08:30:00", ""},
      {"1", "../../x 08:30:00", ""},
  };
  for (const Case& c : cases) {
    std::string day = c.time.substr(0, 10);
    if (day.find('/') != std::string::npos) continue;
    for (std::string file : {web_ + "/web-" + day + ".log", cons_ + "/console-" + day + ".log"}) {
      Log(file, file);
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.type + "] [" + c.time + "]");
    size_t before = uploads_.size();
    answer_ = Wanted(Item(c.time, c.type, "g"));
    Run(Address());
    if (c.want.empty()) {
      EXPECT_EQ(uploads_.size(), before) << uploads_.back().filename;
      continue;
    }
    ASSERT_EQ(uploads_.size(), before + 1) << err_;
    EXPECT_EQ(uploads_.back().content, data_ + "/" + c.want);
    EXPECT_EQ(uploads_.back().filename, c.want.substr(c.want.rfind('/') + 1));
  }
}

TEST_F(LogUploadTest, DataDirectoryFollowsXdgConfigHomeElseHome) {
  const std::string home = cfg_ / "room";
  struct Case {
    const char* name;
    std::optional<std::string> xdg;  // nullopt: unset
    std::string data;                // the data directory the upload must come from
  };
  const std::vector<Case> cases = {
      {"XDG_CONFIG_HOME", cfg_.path(), data_},
      {"XDG_CONFIG_HOME uncleaned", cfg_.path() + "//conf/./", cfg_ / "conf/oriqwebclient-meeting"},
      {"XDG_CONFIG_HOME empty", "", home + "/.config/oriqwebclient-meeting"},
      {"XDG_CONFIG_HOME unset", std::nullopt, home + "/.config/oriqwebclient-meeting"},
  };
  home_.Set(home);
  answer_ = Wanted(Item("2024-05-01 08:30:00", "1", "g"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log(c.data + "/meetlogs/weblogs/web-2024-05-01.log", c.data);
    if (c.xdg) {
      xdg_.Set(*c.xdg);
    } else {
      xdg_.Unset();
    }
    size_t before = uploads_.size();
    Run(Address());
    ASSERT_EQ(uploads_.size(), before + 1) << err_;
    EXPECT_EQ(uploads_.back().content, c.data);
  }
}

// Without any home directory there is no data directory to clean or upload from: the pass says so
// once and returns. Run in a child under a user id the password database does not know.
TEST(NoHomeTest, SaysSoOnceAndSkipsCleanUpAndUpload) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id without a home directory";
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The child gives up its user id and both variables for good, which must not happen to the test
  // process. Exit code 2 sets a failed setuid apart from a pass that returned. The pattern is
  // anchored at both ends and its first part cannot cross a line break, so a second line on
  // standard error fails the test.
  EXPECT_EXIT(
      {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        if (::setuid(54321) != 0) std::_Exit(2);
        GetUploadLogInfo("http://127.0.0.1:1/x");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[^\n]*ERROR - 找不到当前用户的主目录，跳过客户端日志的清理和上传\n$");
}

}  // namespace
}  // namespace business
