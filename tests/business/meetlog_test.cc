// Client log clean-up and upload, with XDG_CONFIG_HOME pointing at a temporary directory, a fixed
// clock, and a fake platform on a test address (meetlog_fixture.h).
#include "business/meetlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "meetlog_fixture.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/netns.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/seams.h"

namespace business {
namespace {

using meetlogtest::exists;
using meetlogtest::LogUploadTest;
using meetlogtest::MeetLogTest;
using meetlogtest::setMtime;
using meetlogtest::Upload;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::Count;
using testsupport::FakeServer;
using testsupport::MakeDirs;
using testsupport::OutputCapture;
using testsupport::TempDir;
using testsupport::WriteFile;
using Clock = std::chrono::system_clock;
using std::chrono::seconds;

using testsupport::LocalTime;
using testsupport::UtcTime;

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

TEST_F(LogUploadTest, UploadsEveryRequestedPieceInOrder) {
  Log(web_ + "/web-2024-05-01.log", "web one");
  Log(cons_ + "/console-2024-05-01.log", "console one");
  Log(web_ + "/web-2024-05-02.log", "web two");
  Log(cons_ + "/console-2024-05-02.log", "console two");
  answer_ = Wanted(
      Item("2024-05-01 08:30:00", "1;2", "g1") + "," + Item("2024-05-02 09:00:00", "1;1", "g2") +
      "," + Item("2024-05-02 09:00:00", "2;", "g3") + "," +
      Item("2024-05-01 08:30:00", " 1", "g4") + "," + Item("2024-05-01", "1", "g5") + "," +
      Item("2024-02-30 08:00:00", "1", "g6") + "," + Item("2024-05-01 08:30:00", "", "g7") + "," +
      Item("2024-05-03 08:30:00", "1;2", "g8"));
  Run(Address());

  ASSERT_EQ(queries_.size(), 1u);
  EXPECT_EQ(queries_[0], R"({"params":{"mac":"aa:bb:cc:dd:ee:ff"}})");
  struct Want {
    std::string filename, content, logType, guid;
  };
  const std::vector<Want> want = {
      {"web-2024-05-01.log", "web one", "1", "g1"},
      {"console-2024-05-01.log", "console one", "2", "g1"},
      {"web-2024-05-02.log", "web two", "1", "g2"},
      {"web-2024-05-02.log", "web two", "1", "g2"},
      {"console-2024-05-02.log", "console two", "2", "g3"},
  };
  ASSERT_EQ(uploads_.size(), want.size()) << err_;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(uploads_[i].part, "file");
    EXPECT_EQ(uploads_[i].filename, want[i].filename);
    EXPECT_EQ(uploads_[i].content, want[i].content);
    EXPECT_EQ(uploads_[i].logType, want[i].logType);
    EXPECT_EQ(uploads_[i].operateGuid, want[i].guid);
  }
  EXPECT_EQ(Count(err_, "INFO - 响应码:200，响应内容：ok\n"), static_cast<int>(want.size()))
      << err_;
  EXPECT_THAT(err_, Not(HasSubstr("上传失败")));
}

TEST_F(LogUploadTest, AnswersThatUploadNothing) {
  Log(web_ + "/web-2024-05-01.log", "web one");
  const std::string item = Item("2024-05-01 08:30:00", "1", "g");
  struct Case {
    const char* name;
    std::string answer;
    std::string printed;  // besides the clean-up lines
  };
  const std::vector<Case> cases = {
      {"custom code 0, status code 1",
       R"({"custom":{"code":0,"uploadinfo":[)" + item + R"(]},"status":{"code":1}})", ""},
      {"custom code missing", R"({"custom":{"uploadinfo":[)" + item + R"(]}})", ""},
      {"empty list", Wanted(""), ""},
      {"not json", "Service Unavailable", "json: "},
      {"list of the wrong type", R"({"custom":{"code":1,"uploadinfo":{"filetype":"1"}}})",
       "json: cannot unmarshal object into field uploadinfo of type array"},
      {"code as text", R"({"custom":{"code":"1","uploadinfo":[)" + item + "]}}",
       "into field code of type int64"},
      {"file type as a number",
       R"({"custom":{"code":1,"uploadinfo":[{"operatetime":"2024-05-01 08:30:00","filetype":1}]}})",
       "json: cannot unmarshal number 1 into field filetype of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    Run(Address());
    EXPECT_TRUE(uploads_.empty());
    std::string printed = out_;
    for (std::string done = "Cleanup completed\n"; printed.find(done) != std::string::npos;) {
      printed.erase(printed.find(done), done.size());
    }
    if (c.printed.empty()) {
      EXPECT_THAT(printed, IsEmpty());
    } else {
      EXPECT_THAT(printed, HasSubstr(c.printed));
    }
    EXPECT_THAT(err_, Not(HasSubstr("响应码")));
  }
}

TEST_F(LogUploadTest, FileOlderThanSixMonthsIsDeletedBeforeItIsRequested) {
  Log(web_ + "/web-2024-05-01.log", "old", cutoff_ - seconds(1));
  answer_ = Wanted(Item("2024-05-01 08:30:00", "1", "g"));
  Run(Address());
  EXPECT_THAT(out_, HasSubstr("Deleting: " + web_ + "/web-2024-05-01.log"));
  EXPECT_FALSE(exists(web_ + "/web-2024-05-01.log"));
  EXPECT_TRUE(uploads_.empty());
}

TEST_F(LogUploadTest, ErrorStatusOfAnUploadIsOnlyLogged) {
  Log(web_ + "/web-2024-05-01.log", "web one");
  answer_ = Wanted(Item("2024-05-01 08:30:00", "1;1", "g"));
  uploadStatus_ = 500;
  uploadBody_ = "oops";
  Run(Address());
  EXPECT_EQ(uploads_.size(), 2u);
  EXPECT_EQ(Count(err_, "INFO - 响应码:500，响应内容：oops\n"), 2) << err_;
  EXPECT_THAT(err_, Not(HasSubstr("上传失败")));
}

// The platform sends the first upload on to another host, which the agent refuses: the upload
// fails before an answer arrives.
TEST_F(LogUploadTest, FailedUploadLogsTheErrorThenStatusZeroAndGoesOn) {
  Log(web_ + "/web-2024-05-01.log", "web one");
  Log(cons_ + "/console-2024-05-01.log", "console one");
  answer_ = Wanted(Item("2024-05-01 08:30:00", "1;2", "g"));
  redirectFirstUpload_ = "http://localhost:1/elsewhere";

  Run(Address());

  EXPECT_THAT(err_, HasSubstr("ERROR - 上传失败: Post \"" + platform_.Url() +
                              "/oriq/rest/videoMonitor/uploadClientLog\": redirect to another "
                              "host refused (localhost)\n"));
  EXPECT_THAT(err_, HasSubstr("INFO - 响应码:0，响应内容：\n"));
  ASSERT_EQ(uploads_.size(), 1u);
  EXPECT_EQ(uploads_[0].filename, "console-2024-05-01.log");
  EXPECT_LT(err_.find("上传失败"), err_.find("响应码:0"));
}

// The log request and every upload go only to trusted hosts, redirects included; a refused hop
// sends nothing there, uploads nothing, and says so in one line that names the host.
TEST_F(LogUploadTest, HopsToUntrustedHostsAreRefused) {
  Log(web_ + "/web-2024-05-01.log", "web one");
  answer_ = Wanted(Item("2024-05-01 08:30:00", "1", "g"));
  FakeServer elsewhere;  // loopback: never a platform host
  elsewhere.Answer(200, answer_, "application/json");
  ASSERT_TRUE(elsewhere.Start());
  platform_.Post("/moved/rest/videoMonitor/getUploadFileInfo",
                 [&](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
                   res.Redirect(elsewhere.Url("/oriq/rest/videoMonitor/getUploadFileInfo"), 307);
                 });
  struct Case {
    const char* name;
    std::string address;
    std::string redirectUpload;
    size_t queries;  // log requests the trusted platform answers
  };
  const std::vector<Case> cases = {
      {"request to an untrusted host", elsewhere.Url("/oriq?room=7"), "", 0},
      {"request redirected", platform_.Url("/moved?room=7"), "", 0},
      {"upload redirected", Address(), elsewhere.Url("/oriq/rest/videoMonitor/uploadClientLog"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = queries_.size();
    redirectFirstUpload_ = c.redirectUpload;
    Run(c.address);
    EXPECT_EQ(queries_.size() - before, c.queries);
    EXPECT_EQ(elsewhere.RequestCount(), 0u);
    EXPECT_TRUE(uploads_.empty());
    int refusals = Count(err_, "不受信任") + Count(err_, "refused");
    EXPECT_EQ(refusals, 1) << err_;
    EXPECT_THAT(err_, HasSubstr("127.0.0.1"));
  }
}

// Things planted in place of a day's log file: each is skipped with one line, never opened (a FIFO
// would hold the pass for good) and never followed (a link may lead to any file root can read).
TEST_F(LogUploadTest, PlantedFifoSocketAndLinkAreSkippedWithOneLineEach) {
  TempDir outside;
  std::string secret = Log(outside / "secret", "root only");
  const std::string fifo = web_ + "/web-2024-05-01.log";
  const std::string sock = cons_ + "/console-2024-05-01.log";
  const std::string link = web_ + "/web-2024-05-02.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  answer_ = Wanted(Item("2024-05-01 08:30:00", "1;2", "g") + "," +
                   Item("2024-05-02 08:30:00", "1", "g2"));

  Run(Address());
  ::close(fd);

  EXPECT_TRUE(uploads_.empty());
  for (const std::string& path : {fifo, sock, link}) {
    EXPECT_EQ(Count(err_, "INFO - 跳过客户端日志 " + path + ": 不是普通文件\n"), 1) << err_;
  }
  EXPECT_THAT(err_, Not(HasSubstr("响应码")));
}

// The client's log directories, which the desktop user may own, replaced by links into a tree of
// someone else's holding old files and the requested day's logs.
TEST_F(LogUploadTest, LinkedLogDirectoriesNeverLeadOutOfTheTree) {
  TempDir outside;
  const auto old = cutoff_ - std::chrono::hours(24);
  std::vector<std::string> theirs = {
      Log(outside / "meetlogs/weblogs/web-2024-05-01.log", "theirs", old),
      Log(outside / "meetlogs/conslogs/console-2024-05-01.log", "theirs", old),
      Log(outside / "meetlogs/weblogs/web-2024-05-02.log", "theirs"),
  };
  answer_ = Wanted(Item("2024-05-01 08:30:00", "1;2", "g") + "," +
                   Item("2024-05-02 08:30:00", "1", "g2"));

  // meetlogs itself a link: neither the clean-up nor an upload goes through it.
  std::filesystem::remove_all(data_ + "/meetlogs");
  ASSERT_EQ(::symlink((outside / "meetlogs").c_str(), (data_ + "/meetlogs").c_str()), 0);
  Run(Address());
  EXPECT_EQ(Count(out_, "Error: open " + data_ + "/meetlogs: too many levels of symbolic links\n"),
            2)
      << out_;
  EXPECT_EQ(Count(err_, "INFO - 跳过客户端日志 "), 3) << err_;

  // weblogs and conslogs links: entries of meetlogs that are no regular files, so they stay, old
  // or not, and nothing behind them is touched.
  ASSERT_EQ(::unlink((data_ + "/meetlogs").c_str()), 0);
  MakeDirs(data_ + "/meetlogs");
  ASSERT_EQ(::symlink((outside / "meetlogs/weblogs").c_str(), web_.c_str()), 0);
  ASSERT_EQ(::symlink((outside / "meetlogs/conslogs").c_str(), cons_.c_str()), 0);
  setMtime(cons_, cutoff_ - seconds(1));
  Run(Address());
  EXPECT_EQ(out_, "Cleanup completed\nCleanup completed\n");
  EXPECT_TRUE(exists(web_));
  EXPECT_TRUE(exists(cons_));

  EXPECT_TRUE(uploads_.empty());
  for (const std::string& path : theirs) EXPECT_TRUE(exists(path)) << path;
}

// Drill: a directory of the client's tree and a link to a tree of someone else's trade places
// without pause (renameat2 RENAME_EXCHANGE) while passes of clean-up and upload run back to back.
// Whenever a pass looks, each name is a directory or a link; nothing outside may ever be deleted
// or uploaded.
TEST_F(LogUploadTest, SwapRaceDrillNothingOutsideIsDeletedOrUploaded) {
  TempDir outside;
  const auto old = cutoff_ - std::chrono::hours(24);
  std::vector<std::string> theirs;
  for (const char* dir : {"weblogs", "conslogs"}) {
    std::string base = outside / (std::string("meetlogs/") + dir);
    theirs.push_back(Log(base + "/old.log", "theirs", old));
    theirs.push_back(Log(base + "/sub/old.log", "theirs", old));
  }
  theirs.push_back(Log(outside / "meetlogs/weblogs/web-2024-05-01.log", "theirs"));
  theirs.push_back(Log(outside / "meetlogs/conslogs/console-2024-05-01.log", "theirs"));
  Log(web_ + "/web-2024-05-01.log", "ours");
  Log(cons_ + "/console-2024-05-01.log", "ours");
  MakeDirs(web_ + "/sub");
  answer_ = Wanted(Item("2024-05-01 08:30:00", "1;2", "g"));

  // Two pairs: meetlogs itself, and weblogs/sub (reached through a descriptor, so the second
  // swapper never acts inside the other tree).
  ASSERT_EQ(::symlink((outside / "meetlogs").c_str(), (data_ + "/meetlogs-link").c_str()), 0);
  int web = ::open(web_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(web, 0);
  ASSERT_EQ(::symlinkat((outside / "meetlogs/weblogs").c_str(), web, "sub-link"), 0);
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  auto swapper = [&](int dirfd, std::string a, std::string b) {
    while (!stop.load()) {
      if (::renameat2(dirfd, a.c_str(), dirfd, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  };
  std::thread top(swapper, AT_FDCWD, data_ + "/meetlogs", data_ + "/meetlogs-link");
  std::thread deep(swapper, web, "sub", "sub-link");

  int passes = 0;
  for (auto end = std::chrono::steady_clock::now() + seconds(4);
       std::chrono::steady_clock::now() < end; ++passes) {
    // An old file of our own in the swapped subdirectory, so every pass has something to delete.
    int sub = ::openat(web, "sub", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub >= 0) {
      int f = ::openat(sub, "mine.log", O_WRONLY | O_CREAT, 0644);
      struct timespec times[2] = {{0, 0}, {0, 0}};
      times[0].tv_sec = times[1].tv_sec = Clock::to_time_t(old);
      if (f >= 0) ::futimens(f, times);
      ::close(f);
      ::close(sub);
    }
    Run(Address());
  }
  stop = true;
  top.join();
  deep.join();
  ::close(web);

  std::printf("[  DRILL   ] %d passes, %ld swaps\n", passes, swaps.load());
  EXPECT_GT(passes, 1);
  EXPECT_GT(swaps.load(), 0);
  for (const std::string& path : theirs) EXPECT_TRUE(exists(path)) << path;
  for (const Upload& u : uploads_) EXPECT_EQ(u.content, "ours") << u.filename;
}
TEST_F(LogUploadTest, AddressThatIsNotHttpOnlyCleansUp) {
  Log(cons_ + "/console-2024-01-02.log", "x", cutoff_ - seconds(1));
  answer_ = Wanted(Item("2024-05-01 08:30:00", "1", "g"));
  for (std::string address : {std::string(""), "HTTP" + Address().substr(4)}) {
    Run(address);
    EXPECT_EQ(Count(out_, "Cleanup completed\n"), 2) << out_;
    EXPECT_TRUE(queries_.empty());
    EXPECT_THAT(err_, IsEmpty());
  }
  EXPECT_FALSE(exists(cons_ + "/console-2024-01-02.log"));
}

}  // namespace
}  // namespace business
