// The monitor's administrator check: PAM, the group config.json names as the monitor reads it,
// and the rate of wrong passwords kept by the monitor itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "monitor/handlers.h"
#include "monitor/pam_auth.h"
#include "monitor/testing.h"
#include "support/admin_account.h"
#include "support/support.h"
#include "util/account.h"
#include "util/testing.h"

namespace monitor {
namespace {

const WorkerIdentity kWorker{::getpid(), ::getuid(), ::getgid(), false};

Reply checkAdmin(const std::string& user, const std::string& password) {
  Reply reply;
  HandleCheckAdmin(kWorker, CheckAdmin{user, password}, &reply);
  return reply;
}

TEST(CheckAdministratorTest, PasswordFirstThenGroup) {
  testsupport::TestPamDir();
  testsupport::ThrowawayGroup admins('a');
  testsupport::ThrowawayAccount member('m', "", {admins.name()});
  testsupport::ThrowawayAccount outsider('o');
  struct Case {
    const char* name;
    std::string user, password, group;
    util::AdminCheck want;
  } cases[] = {
      {"member, right password", member.user(), member.password(), admins.name(),
       util::AdminCheck::kAdmin},
      {"member, wrong password", member.user(), member.password() + "x", admins.name(),
       util::AdminCheck::kBadCredentials},
      {"member, empty password", member.user(), "", admins.name(),
       util::AdminCheck::kBadCredentials},
      {"member, group emptied: root only", member.user(), member.password(), "",
       util::AdminCheck::kNotInGroup},
      {"outsider, right password", outsider.user(), outsider.password(), admins.name(),
       util::AdminCheck::kNotInGroup},
      {"outsider, wrong password", outsider.user(), "nope", admins.name(),
       util::AdminCheck::kBadCredentials},
      {"unknown account", "no-such-user-oqs", "pw", admins.name(),
       util::AdminCheck::kBadCredentials},
      // root has no password the test knows; without the right one PAM refuses it like any other.
      {"root, wrong password", "root", "not-the-password", admins.name(),
       util::AdminCheck::kBadCredentials},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CheckAdministrator(tc.user, tc.password, tc.group).outcome, tc.want) << tc.name;
  }
}

class HandleCheckAdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::TestPamDir();
    util::SetInstallRootForTesting(root_.path());
  }
  void TearDown() override { util::SetInstallRootForTesting(std::nullopt); }
  void writeConfig(const std::string& text) {
    testsupport::WriteFile(root_ / "config.json", text, 0600);
  }

  testsupport::TempDir root_;
  testsupport::ThrowawayGroup admins_{'g'};
  testsupport::ThrowawayAccount member_{'m', "", {admins_.name()}};
};

// The group is the one config.json names when the check runs, whatever the worker believes; with
// no file the default group applies, and a file naming none leaves root alone.
TEST_F(HandleCheckAdminTest, TheGroupIsTheOneConfigJsonNamesNow) {
  struct Case {
    const char* name;
    std::optional<std::string> config;  // nothing: no config.json
    std::string password;
    std::vector<std::string> want;
  } cases[] = {
      {"in the named group",
       R"({"admingroup":")" + admins_.name() + R"("})",
       member_.password(),
       {"admin", member_.user()}},
      {"a wrong password", R"({"admingroup":")" + admins_.name() + R"("})", "wrong", {"bad", ""}},
      {"the file names another group",
       R"({"admingroup":"no-such-group-oqs"})",
       member_.password(),
       {"not-in-group", member_.user()}},
      {"the file names none: root only",
       R"({"admingroup":""})",
       member_.password(),
       {"not-in-group", member_.user()}},
      {"no file: the default group",
       std::nullopt,
       member_.password(),
       {"not-in-group", member_.user()}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::unlink((root_ / "config.json").c_str());
    if (tc.config) writeConfig(*tc.config);
    Reply r = checkAdmin(member_.user(), tc.password);
    EXPECT_EQ(r.code, util::Code::kOk) << r.message;
    EXPECT_EQ(r.fields, tc.want);
  }
}

// What could never be an account's credentials is answered without asking PAM.
TEST_F(HandleCheckAdminTest, CredentialsOutOfBoundsAreWrongWithoutPam) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "pw"},
      {std::string(util::kMaxUserBytes + 1, 'u'), "pw"},
      {member_.user(), std::string(util::kMaxPasswordBytes + 1, 'p')},
      {member_.user() + "\n", member_.password()},
      {member_.user(), member_.password() + "\x7f"},
  };
  uint64_t before = PamChecksForTesting();
  for (const auto& [user, password] : cases) {
    Reply r = checkAdmin(user, password);
    EXPECT_EQ(r.code, util::Code::kOk);
    EXPECT_EQ(r.fields, (std::vector<std::string>{"bad", ""})) << user.substr(0, 20);
  }
  EXPECT_EQ(PamChecksForTesting(), before);
}

// A worker that asks as fast as it can still gets no more than two wrong passwords a second
// checked (after the burst of two): the monitor keeps the rate, not the worker.
TEST_F(HandleCheckAdminTest, TheMonitorKeepsTheRateOfWrongPasswordsItself) {
  writeConfig(R"({"admingroup":")" + admins_.name() + R"("})");
  using Clock = std::chrono::steady_clock;
  constexpr int kGuesses = 5;
  Clock::time_point start = Clock::now();
  std::vector<std::thread> guesses;
  for (int i = 0; i < kGuesses; ++i) {
    guesses.emplace_back([this, i] {
      Reply r = checkAdmin(member_.user(), "guess-" + std::to_string(i));
      EXPECT_EQ(r.fields, (std::vector<std::string>{"bad", ""}));
    });
  }
  for (auto& t : guesses) t.join();
  // A lower bound only: the last three waited for turns half a second apart.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500 * 3 / 4));
}

}  // namespace
}  // namespace monitor
