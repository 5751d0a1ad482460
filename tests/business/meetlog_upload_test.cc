// Client log upload to a fake platform on a test address (meetlog_fixture.h): the pieces asked
// for, the answers that upload nothing, and the files and hops that are refused.
#include "business/meetlog.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "meetlog_fixture.h"
#include "support/fake_server.h"
#include "support/support.h"
#include "util/seams.h"

namespace business {
namespace {

using meetlogtest::exists;
using meetlogtest::LogUploadTest;
using meetlogtest::setMtime;
using meetlogtest::Upload;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::Count;
using testsupport::FakeServer;
using testsupport::MakeDirs;
using testsupport::TempDir;
using Clock = std::chrono::system_clock;
using std::chrono::seconds;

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
