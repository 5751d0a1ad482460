// The client logs of the user who last started the client: a throwaway account whose home (in a
// temporary directory) holds client logs, walked and uploaded from by a pass run as root, and the
// homes that must not be walked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "business/meetlog.h"
#include "meetlog_fixture.h"
#include "monitor/client_user.h"
#include "status/agent_state.h"
#include "status/testing.h"
#include "support/admin_account.h"
#include "support/support.h"

namespace business {
namespace {

using meetlogtest::exists;
using meetlogtest::LogUploadTest;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A throwaway account whose home, under a temporary directory, holds the client's log tree.
class UserLogsTest : public LogUploadTest {
 public:  // the cases below arrange the tree through the fixture's paths
  void SetUp() override {
    LogUploadTest::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
    // The monitor reaches the home as the account: the way to it must be open to it.
    ASSERT_EQ(::chmod(base_.path().c_str(), 0755), 0);
    home_ = base_ / "home";
    account_ =
        std::make_unique<testsupport::ThrowawayAccount>('l', "", std::vector<std::string>{}, home_);
    uid_ = std::stoi(testsupport::RunCapture({"id", "-u", account_->user()}).out);
    gid_ = std::stoi(testsupport::RunCapture({"id", "-g", account_->user()}).out);
    userWeb_ = home_ + "/.config/oriqwebclient-meeting/meetlogs/weblogs";
    testsupport::MakeDirs(userWeb_);
    testsupport::MakeDirs(home_ + "/.config/oriqwebclient-meeting/meetlogs/conslogs");
    chownTree(home_, uid_);
  }

  void TearDown() override {
    monitor::RememberClientUser("", 0);
    LogUploadTest::TearDown();
  }

  void chownTree(const std::string& top, uid_t uid) {
    ASSERT_EQ(::lchown(top.c_str(), uid, gid_), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid, gid_), 0) << e.path();
    }
  }

  // A pass for account, the user the monitor last started the client for.
  void RunAs(const std::string& account) {
    struct passwd* pw = account.empty() ? nullptr : ::getpwnam(account.c_str());
    monitor::RememberClientUser(account, pw != nullptr ? pw->pw_uid : 0);
    testsupport::OutputCapture cap;
    GetUploadLogInfo(Address(), account);
    cap.Stop();
    out_ = cap.out();
    err_ = cap.err();
  }

  std::string userLog(const std::string& name, const std::string& content, bool old) {
    std::string path = Log(userWeb_ + "/" + name, content,
                           old ? cutoff_ - std::chrono::hours(1) : now_ - std::chrono::hours(1));
    EXPECT_EQ(::lchown(path.c_str(), uid_, gid_), 0);
    return path;
  }

  testsupport::TempDir base_;
  std::string home_, userWeb_;
  std::unique_ptr<testsupport::ThrowawayAccount> account_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(UserLogsTest, APassPrunesAndUploadsTheRememberedUsersLogs) {
  std::string old = userLog("web-2024-01-02.log", "old", true);
  std::string wanted = userLog("web-2024-11-19.log", "the user's log", false);
  // The agent's own directory has logs too: none of them is the client's now.
  std::string agentsOld = Log(web_ + "/web-2024-01-03.log", "agent's", cutoff_ - seconds(5));
  answer_ = Wanted(Item("2024-11-19 08:30:00", "1", "g1"));
  status::ResetForTesting();

  RunAs(account_->user());

  EXPECT_FALSE(exists(old));
  EXPECT_TRUE(exists(wanted));
  EXPECT_TRUE(exists(agentsOld));
  EXPECT_THAT(out_, HasSubstr("Deleting: " + old));
  ASSERT_EQ(uploads_.size(), 1u) << err_;
  EXPECT_EQ(uploads_[0].content, "the user's log");
  EXPECT_EQ(uploads_[0].filename, "web-2024-11-19.log");
  util::json::Json m = status::Snapshot()["maintenance"]["logupload"];
  EXPECT_EQ(m["user"], account_->user());
  EXPECT_EQ(m["files"], 1);
}

TEST_F(UserLogsTest, RootOrNoRememberedUserMeansTheAgentsOwnDirectory) {
  std::string usersOld = userLog("web-2024-01-02.log", "old", true);
  for (const char* account : {"", "root"}) {
    SCOPED_TRACE(std::string("account '") + account + "'");
    std::string agentsOld = Log(web_ + "/web-2024-01-03.log", "agent's", cutoff_ - seconds(5));
    answer_ = R"({"custom":{"code":0},"status":{"code":1}})";
    status::ResetForTesting();
    RunAs(account);
    EXPECT_FALSE(exists(agentsOld));
    EXPECT_TRUE(exists(usersOld));
    EXPECT_EQ(status::Snapshot()["maintenance"]["logupload"]["user"], "root");
  }
}

// A home or configuration directory that is a link, or someone else's, is not walked at all: the
// account's own old logs stay, nothing is asked of the platform, and one line says why.
TEST_F(UserLogsTest, AHomeThatIsALinkOrSomeoneElsesIsNotWalked) {
  struct Case {
    const char* name;
    std::function<void(UserLogsTest&)> arrange;
    const char* why;
  } cases[] = {
      {"home is a link",
       [](UserLogsTest& t) {
         std::filesystem::rename(t.home_, t.base_ / "real");
         ASSERT_EQ(::symlink((t.base_ / "real").c_str(), t.home_.c_str()), 0);
       },
       "是符号链接"},
      {".config is a link",
       [](UserLogsTest& t) {
         std::filesystem::rename(t.home_ + "/.config", t.base_ / "cfg");
         ASSERT_EQ(::symlink((t.base_ / "cfg").c_str(), (t.home_ + "/.config").c_str()), 0);
       },
       "是符号链接"},
      {"home of someone else", [](UserLogsTest& t) { t.chownTree(t.home_, 65534); }, "不属于"},
      {".config of someone else",
       [](UserLogsTest& t) { ASSERT_EQ(::lchown((t.home_ + "/.config").c_str(), 65534, 0), 0); },
       "不属于"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(base_.path());
    std::filesystem::create_directories(userWeb_);
    std::filesystem::create_directories(home_ + "/.config/oriqwebclient-meeting/meetlogs/conslogs");
    chownTree(home_, uid_);
    std::string old = userLog("web-2024-01-02.log", "old", true);
    c.arrange(*this);
    answer_ = Wanted(Item("2024-01-02 08:30:00", "1", "g1"));
    size_t asked = queries_.size();

    testsupport::LogCapture log;
    RunAs(account_->user());

    EXPECT_EQ(log.Grep("跳过用户 " + account_->user() + " 的客户端日志").size(), 1u) << log.Text();
    EXPECT_THAT(log.Text(), HasSubstr(c.why));
    EXPECT_TRUE(exists(old)) << out_;
    EXPECT_EQ(queries_.size(), asked);
    EXPECT_THAT(uploads_, IsEmpty());
  }
}

TEST_F(UserLogsTest, AnAccountThatIsGoneIsSaidOnce) {
  testsupport::LogCapture log;
  RunAs("oqs-no-such-user");
  EXPECT_EQ(log.Grep("跳过客户端日志的清理和上传: 没有用户 oqs-no-such-user").size(), 1u)
      << log.Text();
  EXPECT_THAT(queries_, IsEmpty());
}

}  // namespace
}  // namespace business
