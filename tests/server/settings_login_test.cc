// The settings pages ask for an administrator of this computer: HTTP Basic credentials of a
// system account, checked through PAM (the tests' own service file) and the admingroup key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_loader.h"
#include "console_fixture.h"
#include "server/admin_auth.h"
#include "server/guard.h"
#include "server/listener.h"
#include "server/web_console.h"
#include "support/admin_account.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/support.h"
#include "util/testing.h"

namespace server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kChallenge = R"(Basic realm="oriqsteward", charset="UTF-8")";

class SettingsLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::TestPamDir();
    util::SetOsNameForTesting("linux");
    writeConfig(admins_.name());
    auto r = NewListenerRouter();
    ASSERT_TRUE(SetUpWeb(*r).ok());
    // Counts the requests that reached their handler's chain (on a worker, for the settings).
    r->Use([this](server::Context& c) {
      entered_.fetch_add(1);
      c.Next();
    });
    web_ = std::make_unique<consoletest::Served>(std::move(r));
    cli_ = web_->Client();
  }
  void TearDown() override {
    web_.reset();
    util::SetOsNameForTesting(std::nullopt);
    util::SetTimerScaleForTesting(std::nullopt);
  }

  void writeConfig(const std::string& group) {
    testsupport::WriteFile(root_ / "config.json",
                           R"({"tokenid":"tid-1","admingroup":")" + group + R"("})", 0600);
    config::LoadConfig();
  }
  std::string file() const { return testsupport::ReadFile(root_ / "config.json"); }
  testsupport::Headers as(const testsupport::ThrowawayAccount& a) const {
    return {{"Authorization", a.Authorization()}};
  }
  // A save that keeps the administrators' group, so later requests see the same one.
  testsupport::HttpResult save(const std::string& tokenid, const testsupport::Headers& h) {
    return cli_->Post("/updateConf",
                      "admingroup=" + admins_.name() + "&tokenid=" + tokenid + "&" +
                          testsupport::kSettingsNumbers,
                      kForm, h);
  }

  consoletest::InstallRoot root_;
  testsupport::ThrowawayGroup admins_{'g'};
  testsupport::ThrowawayAccount admin_{'a', "", {admins_.name()}};
  testsupport::ThrowawayAccount outsider_{'o'};
  std::unique_ptr<consoletest::Served> web_;
  std::unique_ptr<testsupport::HttpClient> cli_;
  std::atomic<int> entered_{0};
};

TEST_F(SettingsLoginTest, AnAdministratorGetsEveryPageAndSaves) {
  for (const char* path : {"/", "/config", "/check"}) {
    auto res = cli_->Get(path, as(admin_));
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_THAT(res->body, HasSubstr("tid-1")) << path;
    EXPECT_FALSE(res->HasHeader("WWW-Authenticate")) << path;
  }
  auto res = save("tid-saved", as(admin_));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(file(), HasSubstr(R"("tokenid":"tid-saved")"));
}

TEST_F(SettingsLoginTest, WithoutCredentialsTheBrowserIsAskedAtOnce) {
  // Were the request made to wait like a wrong answer, it would wait far past the client's limit.
  util::SetTimerScaleForTesting(1000);
  cli_->SetTimeout(std::chrono::seconds(20));
  for (const char* path : {"/", "/config", "/check"}) {
    auto res = cli_->Get(path);
    ASSERT_TRUE(res) << path << ": " << res.error();
    EXPECT_EQ(res->status, 401) << path;
    EXPECT_EQ(res->Header("WWW-Authenticate"), kChallenge) << path;
    EXPECT_THAT(res->body, Not(HasSubstr("tid-1")));
    EXPECT_EQ(res->Header("Cache-Control"), "no-store");
    EXPECT_EQ(res->Header("X-Frame-Options"), "DENY");
  }
  std::string before = file();
  auto res = save("tid-nobody", {});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(file(), before);
}

TEST_F(SettingsLoginTest, AWrongPasswordIsAnsweredAfterTheDelay) {
  auto start = std::chrono::steady_clock::now();
  auto res = cli_->Get(
      "/config",
      {{"Authorization", testsupport::BasicAuthorization(admin_.user() + ":wrong-password")}});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->Header("WWW-Authenticate"), kChallenge);
  EXPECT_THAT(res->body, Not(HasSubstr("tid-1")));
  // A lower bound only: the answer must not come before the wait.
  EXPECT_GE(waited, guard::kWrongCredentialsDelay * 3 / 4);

  std::string before = file();
  res = cli_->Post("/updateConf", "admingroup=&tokenid=tid-guess", kForm,
                   {{"Authorization", testsupport::BasicAuthorization("root:guess")}});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(file(), before);
}

// The wait after a wrong password is the client's alone: the connection holds the answer, so
// wrong guesses on more connections than there are save workers do not keep an administrator's
// save waiting behind them.
TEST_F(SettingsLoginTest, WrongPasswordsKeepNoSaveWaiting) {
  constexpr int kGuesses = 8;  // twice the save workers
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> answered(kGuesses);
  std::vector<std::thread> guesses;
  for (int i = 0; i < kGuesses; ++i) {
    guesses.emplace_back([&, i] {
      auto cli = web_->Client();
      auto res = cli->Post("/updateConf", "admingroup=&tokenid=tid-guess", kForm,
                           {{"Authorization", testsupport::BasicAuthorization("root:guess")}});
      answered[i] = Clock::now();
      EXPECT_TRUE(res && res->status == 401);
    });
  }
  // Every guess has reached a worker before the save is sent.
  EXPECT_TRUE(testsupport::WaitFor([&] { return entered_.load() >= kGuesses; }));
  auto res = save("tid-admin", as(admin_));
  Clock::time_point saved = Clock::now();
  for (auto& t : guesses) t.join();
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(file(), HasSubstr("tid-admin"));
  EXPECT_LT(saved, *std::min_element(answered.begin(), answered.end()))
      << "the save waited until a wrong guess had its answer";
}

TEST_F(SettingsLoginTest, MalformedCredentialsAreWrongCredentials) {
  util::SetTimerScaleForTesting(0.001);
  std::string good = admin_.Authorization();
  const std::string headers[] = {
      "Basic",
      "Basic ",
      "Basic !!!!",
      good.substr(0, good.size() - 1),  // base64 cut short
      "Bearer " + good.substr(6),
      "Digest username=\"" + admin_.user() + "\"",
      testsupport::BasicAuthorization(admin_.user()),  // no colon
      testsupport::BasicAuthorization(":" + admin_.password()),
      testsupport::BasicAuthorization(admin_.user() + ":" + admin_.password() + '\0'),
      testsupport::BasicAuthorization(admin_.user() + ":" +
                                      std::string(kMaxPasswordBytes + 1, 'p')),
  };
  for (const std::string& h : headers) {
    auto res = cli_->Get("/config", {{"Authorization", h}});
    ASSERT_TRUE(res) << h.substr(0, 80);
    EXPECT_EQ(res->status, 401) << h.substr(0, 80);
    EXPECT_EQ(res->Header("WWW-Authenticate"), kChallenge);
  }
}

TEST_F(SettingsLoginTest, AnAccountOutsideTheGroupIsForbidden) {
  for (const char* path : {"/", "/config", "/check"}) {
    auto res = cli_->Get(path, as(outsider_));
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 403) << path;
    EXPECT_FALSE(res->HasHeader("WWW-Authenticate")) << path;
    EXPECT_THAT(res->body, Not(HasSubstr("tid-1")));
    EXPECT_EQ(res->Header("Cache-Control"), "no-store");
  }
  std::string before = file();
  auto res = save("tid-outsider", as(outsider_));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(file(), before);

  // An empty admingroup leaves root alone: the group's own member is outside now too.
  writeConfig("");
  res = cli_->Get("/config", as(admin_));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

TEST_F(SettingsLoginTest, TheStatusPagesNeedNoCredentials) {
  for (const char* path : {"/status", "/status.json"}) {
    auto res = cli_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->HasHeader("WWW-Authenticate")) << path;
  }
}

TEST_F(SettingsLoginTest, PasswordsNeverReachTheLogs) {
  util::SetTimerScaleForTesting(0.001);
  testsupport::LogCapture log;
  testsupport::OutputCapture out;
  std::string wrong = admin_.password() + "-wrong";
  ASSERT_EQ(cli_->Get("/config?x=1", as(admin_))->status, 200);
  ASSERT_EQ(save("tid-logged", as(admin_))->status, 200);
  ASSERT_EQ(cli_->Get("/check", as(outsider_))->status, 403);
  ASSERT_EQ(cli_->Get("/", {{"Authorization",
                             testsupport::BasicAuthorization(admin_.user() + ":" + wrong)}})
                ->status,
            401);
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Grep("| /").size() >= 4; }));
  std::string printed = out.Stop() + out.err() + log.Text();
  for (const std::string& secret :
       {admin_.password(), outsider_.password(), wrong, admin_.Authorization().substr(6),
        outsider_.Authorization().substr(6)}) {
    EXPECT_THAT(printed, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(printed, Not(HasSubstr("Authorization")));
}

TEST_F(SettingsLoginTest, OnlyPagesTheBrowserLoadsForItselfOrForUs) {
  // Another site's page without Origin is refused by every listener's gate already (empty body);
  // the settings pages refuse whatever else is not the browser's own.
  struct Case {
    const char* site;
    int want;
    const char* body = "403 forbidden";
  } cases[] = {
      {"same-origin", 200},   {"none", 200},           {"SAME-ORIGIN", 200},
      {"same-site", 403, ""}, {"cross-site", 403, ""}, {"something-new", 403},
  };
  for (const auto& tc : cases) {
    testsupport::Headers h = as(admin_);
    h.emplace_back("Sec-Fetch-Site", tc.site);
    for (const char* path : {"/", "/config", "/check"}) {
      auto res = cli_->Get(path, h);
      ASSERT_TRUE(res) << tc.site << " " << path;
      EXPECT_EQ(res->status, tc.want) << tc.site << " " << path;
      if (tc.want == 403) {
        EXPECT_EQ(res->body, tc.body);
      }
    }
    std::string before = file();
    auto res = save(std::string("tid-") + tc.site, h);
    ASSERT_TRUE(res) << tc.site;
    EXPECT_EQ(res->status, tc.want) << tc.site;
    EXPECT_EQ(file() != before, tc.want == 200) << tc.site;
  }
}

}  // namespace
}  // namespace server
