// The monitor's client-log request: list, open and delete in the log directories of the user it
// last started the client for, done as that user, and nothing that leads out of them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "monitor/client_user.h"
#include "monitor/handlers.h"
#include "support/admin_account.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/strings.h"

namespace monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const WorkerIdentity kWorker{::getpid(), ::getuid(), ::getgid(), false};

Reply Ask(LogOperation op, LogDirectory dir, const std::string& name) {
  Reply reply;
  HandleClientLogs(kWorker, ClientLogs{op, dir, name}, &reply);
  return reply;
}

// The names of a listing, each with its kind ("f web.log").
std::vector<std::string> Names(const Reply& listing) {
  std::vector<std::string> names;
  if (listing.fields.size() != 2 || listing.fields[1].empty()) return names;
  for (const std::string& entry : util::SplitAll(listing.fields[1], '\0')) {
    std::vector<std::string> parts = util::SplitAll(entry, ' ');
    if (parts.size() < 3) return {"malformed " + entry};
    names.push_back(parts[0] + " " + entry.substr(parts[0].size() + parts[1].size() + 2));
  }
  return names;
}

std::string ReadFd(int fd) {
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The agent's own logs (no client started by the monitor yet): the rules of the names and of
// links, which hold whoever the owner is.
class ClientLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RememberClientUser("", 0);
    web_ = config_ / "oriqwebclient-meeting/meetlogs/weblogs";
    cons_ = config_ / "oriqwebclient-meeting/meetlogs/conslogs";
    WriteFile(web_ + "/web-2024-11-19.log", "web log");
    WriteFile(cons_ + "/console-2024-11-19.log", "console log");
    WriteFile(web_ + "/sub/inner.log", "inner log");
    WriteFile(outside_ / "secret", "not a log");
    WriteFile(outside_ / "dir/secret", "not a log");
    std::filesystem::create_symlink(outside_ / "secret", web_ + "/link.log");
    std::filesystem::create_symlink(outside_ / "dir", web_ + "/linkdir");
  }

  TempDir config_, outside_;
  testsupport::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path()};
  std::string web_, cons_;
};

TEST_F(ClientLogsTest, ListsOpensAndDeletesInEitherDirectory) {
  Reply web = Ask(LogOperation::kList, LogDirectory::kWeb, "");
  ASSERT_EQ(web.code, util::Code::kOk) << web.message;
  EXPECT_EQ(web.fields[0], web_);
  EXPECT_THAT(Names(web), ElementsAre("l link.log", "l linkdir", "d sub", "f web-2024-11-19.log"));
  // A subdirectory is walked into by its name below the log directory.
  Reply sub = Ask(LogOperation::kList, LogDirectory::kWeb, "sub");
  EXPECT_EQ(sub.fields[0], web_ + "/sub");
  EXPECT_THAT(Names(sub), ElementsAre("f inner.log"));
  Reply inner = Ask(LogOperation::kOpen, LogDirectory::kWeb, "sub/inner.log");
  ASSERT_TRUE(inner.fd.valid()) << inner.message;
  EXPECT_EQ(ReadFd(inner.fd.get()), "inner log");
  Reply cons = Ask(LogOperation::kList, LogDirectory::kConsole, "");
  EXPECT_THAT(Names(cons), ElementsAre("f console-2024-11-19.log"));

  Reply opened = Ask(LogOperation::kOpen, LogDirectory::kConsole, "console-2024-11-19.log");
  ASSERT_EQ(opened.code, util::Code::kOk) << opened.message;
  ASSERT_TRUE(opened.fd.valid());
  EXPECT_EQ(ReadFd(opened.fd.get()), "console log");

  EXPECT_EQ(Ask(LogOperation::kDelete, LogDirectory::kWeb, "web-2024-11-19.log").code,
            util::Code::kOk);
  EXPECT_FALSE(exists(web_ + "/web-2024-11-19.log"));
  Reply gone = Ask(LogOperation::kOpen, LogDirectory::kWeb, "web-2024-11-19.log");
  EXPECT_EQ(gone.code, util::Code::kNotFound);
  EXPECT_THAT(gone.fields,
              ElementsAre("lstat", std::to_string(ENOENT), web_ + "/web-2024-11-19.log"));
}

// A name stays below the log directory: no "." or "..", no empty step, nothing absolute; a link
// on the way is not entered, and a link or a directory is neither opened nor deleted, nor is what
// a link points to reached.
TEST_F(ClientLogsTest, RefusesNamesThatLeadOutAndLinks) {
  struct Case {
    LogOperation op;
    std::string name;
  } cases[] = {
      {LogOperation::kOpen, "../conslogs/console-2024-11-19.log"},
      {LogOperation::kOpen, "sub/../../conslogs/console-2024-11-19.log"},
      {LogOperation::kOpen, outside_ / "secret"},
      {LogOperation::kOpen, "sub//inner.log"},
      {LogOperation::kOpen, "sub/"},
      {LogOperation::kOpen, "./sub/inner.log"},
      {LogOperation::kOpen, "linkdir/secret"},
      {LogOperation::kDelete, "linkdir/secret"},
      {LogOperation::kList, "linkdir"},
      {LogOperation::kList, "../conslogs"},
      {LogOperation::kOpen, ".."},
      {LogOperation::kOpen, ""},
      {LogOperation::kDelete, "../conslogs/console-2024-11-19.log"},
      {LogOperation::kDelete, "."},
      {LogOperation::kOpen, "link.log"},
      {LogOperation::kDelete, "link.log"},
      {LogOperation::kOpen, "sub"},
      {LogOperation::kDelete, "sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Ask(c.op, LogDirectory::kWeb, c.name);
    EXPECT_EQ(r.code, util::Code::kRefused) << r.message;
    EXPECT_FALSE(r.fd.valid());
  }
  EXPECT_TRUE(exists(web_ + "/link.log"));
  EXPECT_TRUE(exists(web_ + "/sub"));
  EXPECT_EQ(ReadFile(outside_ / "secret"), "not a log");
  EXPECT_EQ(ReadFile(outside_ / "dir/secret"), "not a log");
  EXPECT_EQ(ReadFile(cons_ + "/console-2024-11-19.log"), "console log");
}

// The log directory itself, or a directory on the way to it, that is a link is not entered.
TEST_F(ClientLogsTest, ALinkOnTheWayIsNotEntered) {
  WriteFile(outside_ / "weblogs/web-2024-11-19.log", "elsewhere");
  std::filesystem::remove_all(web_);
  std::filesystem::create_symlink(outside_ / "weblogs", web_);
  Reply r = Ask(LogOperation::kList, LogDirectory::kWeb, "");
  EXPECT_EQ(r.code, util::Code::kRefused) << r.message;
  EXPECT_EQ(Ask(LogOperation::kDelete, LogDirectory::kWeb, "web-2024-11-19.log").code,
            util::Code::kRefused);
  EXPECT_TRUE(exists(outside_ / "weblogs/web-2024-11-19.log"));

  std::filesystem::remove(web_);
  Reply missing = Ask(LogOperation::kList, LogDirectory::kWeb, "");
  EXPECT_EQ(missing.code, util::Code::kNotFound);
  EXPECT_EQ(missing.message, "lstat " + web_ + ": no such file or directory");
}

// The logs of a throwaway account the monitor started the client for, in a home of its own:
// reached and changed with that account's rights, not root's.
class ClientLogsUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make an account";
    ::chmod(base_.path().c_str(), 0755);
    home_ = base_ / "home";
    account_ =
        std::make_unique<testsupport::ThrowawayAccount>('c', "", std::vector<std::string>{}, home_);
    uid_ =
        static_cast<uid_t>(std::stoi(testsupport::RunCapture({"id", "-u", account_->user()}).out));
    gid_ =
        static_cast<gid_t>(std::stoi(testsupport::RunCapture({"id", "-g", account_->user()}).out));
    web_ = home_ + "/.config/oriqwebclient-meeting/meetlogs/weblogs";
    WriteFile(web_ + "/web-2024-11-19.log", "the user's log", 0600);
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid_, gid_), 0);
    }
    ASSERT_EQ(::lchown(home_.c_str(), uid_, gid_), 0);
    RememberClientUser(account_->user(), uid_);
  }
  void TearDown() override { RememberClientUser("", 0); }

  TempDir base_;
  std::string home_, web_;
  std::unique_ptr<testsupport::ThrowawayAccount> account_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(ClientLogsUserTest, ActsAsTheUserAndPutsBackTheThreadsIdentity) {
  // Root's own file in the user's directory: root could read and delete it, the user cannot;
  // nor can root's group read what only it may.
  WriteFile(web_ + "/planted.log", "root's", 0600);
  WriteFile(web_ + "/group.log", "root's group's", 0640);
  std::vector<gid_t> groupsBefore(64);
  groupsBefore.resize(static_cast<size_t>(::getgroups(64, groupsBefore.data())));

  Reply listing = Ask(LogOperation::kList, LogDirectory::kWeb, "");
  ASSERT_EQ(listing.code, util::Code::kOk) << listing.message;
  EXPECT_EQ(listing.fields[0], web_);
  EXPECT_THAT(Names(listing), ElementsAre("f group.log", "f planted.log", "f web-2024-11-19.log"));

  Reply own = Ask(LogOperation::kOpen, LogDirectory::kWeb, "web-2024-11-19.log");
  ASSERT_EQ(own.code, util::Code::kOk) << own.message;
  EXPECT_EQ(ReadFd(own.fd.get()), "the user's log");
  Reply planted = Ask(LogOperation::kOpen, LogDirectory::kWeb, "planted.log");
  EXPECT_EQ(planted.code, util::Code::kRefused);
  EXPECT_THAT(planted.message, HasSubstr("permission denied"));
  EXPECT_EQ(Ask(LogOperation::kOpen, LogDirectory::kWeb, "group.log").code, util::Code::kRefused);

  // The directory is the user's: deleting in it is the user's right, whoever owns the file.
  ASSERT_EQ(::chmod(web_.c_str(), 0555), 0);
  Reply kept = Ask(LogOperation::kDelete, LogDirectory::kWeb, "web-2024-11-19.log");
  EXPECT_EQ(kept.code, util::Code::kRefused) << kept.message;
  EXPECT_TRUE(exists(web_ + "/web-2024-11-19.log"));
  ASSERT_EQ(::chmod(web_.c_str(), 0755), 0);
  EXPECT_EQ(Ask(LogOperation::kDelete, LogDirectory::kWeb, "web-2024-11-19.log").code,
            util::Code::kOk);
  EXPECT_FALSE(exists(web_ + "/web-2024-11-19.log"));

  // The handler ran on this thread: its file-system identity and groups are root's again.
  std::vector<gid_t> groupsAfter(64);
  groupsAfter.resize(static_cast<size_t>(::getgroups(64, groupsAfter.data())));
  EXPECT_EQ(groupsAfter, groupsBefore);
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(::setfsgid(static_cast<gid_t>(-1)), 0);
}

// A home that is a link is not the user's to point anywhere: refused in the words of the rule.
TEST_F(ClientLogsUserTest, AHomeThatIsALinkIsRefused) {
  std::filesystem::rename(home_, base_ / "real");
  std::filesystem::create_symlink(base_ / "real", home_);
  Reply r = Ask(LogOperation::kList, LogDirectory::kWeb, "");
  EXPECT_EQ(r.code, util::Code::kRefused) << r.message;
  EXPECT_FALSE(r.message.empty());
}

}  // namespace
}  // namespace monitor
