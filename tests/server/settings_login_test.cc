// The settings pages ask for an administrator of this computer: HTTP Basic credentials of a
// system account, checked through PAM (the tests' own service file) and the admingroup key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_loader.h"
#include "console_fixture.h"
#include "monitor/testing.h"
#include "server/admin_auth.h"
#include "server/guard.h"
#include "server/listener.h"
#include "server/sign_in.h"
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
constexpr uid_t kNobody = 65534;

// Makes the sockets the calling thread creates from now on belong to uid, as a local user's
// would: the kernel takes a socket's owner from its creator's file-system uid, which the raw
// system call changes for the calling thread alone.
void socketsBelongTo(uid_t uid) { ::syscall(SYS_setfsuid, uid); }

class SettingsLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::TestPamDir();
    util::SetOsNameForTesting("linux");
    writeConfig(admins_.name());
    auto r = NewListenerRouter();
    ASSERT_TRUE(SetUpWeb(*r).ok());
    // Counts the requests that reached their handler's chain (on a worker, for the settings).
    r->Use([this](http::Context& c) {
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

  // Replaces the whole file and loads it at once, so a test can change the group while the server
  // runs. The group is pasted into the JSON unescaped and must hold no quote or backslash.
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
    // The values go into the body unencoded, so a tokenid must not contain "&", "%" or "+".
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
    // Every settings page shows the stored token id. The refusal tests rely on this: a reply
    // without "tid-1" gave away no settings.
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
    // A refusal must not be kept by a cache and shown again after the user has logged in, nor be
    // drawn inside another page's frame.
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
// another user's wrong guesses on more connections than there are save workers do not keep an
// administrator's save waiting behind them.
TEST_F(SettingsLoginTest, WrongPasswordsKeepNoSaveWaiting) {
  constexpr int kGuesses = 8;  // twice the save workers
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> answered(kGuesses);
  std::vector<std::thread> guesses;
  for (int i = 0; i < kGuesses; ++i) {
    guesses.emplace_back([&, i] {
      socketsBelongTo(kNobody);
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

// A guessing storm from another local user over many loopback addresses: PAM sees at most two
// wrong passwords a second, an administrator signed in before is served without PAM, one signing
// in now gets a turn, and the log stays short.
TEST_F(SettingsLoginTest, GuessingIsSlowAdministratorsAreNot) {
  using Clock = std::chrono::steady_clock;
  testsupport::ThrowawayAccount newcomer{'n', "", {admins_.name()}};
  ASSERT_EQ(cli_->Get("/config", as(admin_))->status, 200);
  testsupport::LogCapture log;
  uint64_t checksBefore = monitor::PamChecksForTesting();
  Clock::time_point start = Clock::now();
  constexpr int kGuessers = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, otherAnswers{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kGuessers; ++i) {
    flood.emplace_back([&, i] {
      socketsBelongTo(kNobody);
      for (int n = 0; !stop; ++n) {
        auto cli = web_->Client();
        cli->SetSourceAddress("127.0." + std::to_string(1 + i % 2) + "." + std::to_string(2 + i));
        cli->SetTimeout(std::chrono::seconds(60));
        auto res = cli->Get(
            "/config", {{"Authorization", testsupport::BasicAuthorization(
                                              outsider_.user() + ":guess-" + std::to_string(n))}});
        ++(res && res->status == 401 ? refused : otherAnswers);
      }
    });
  }
  // The guesser has as many checks waiting as it may.
  EXPECT_TRUE(
      testsupport::WaitFor([] { return SignInTurns().Waiting() >= 16; }, std::chrono::seconds(30)));

  uint64_t checks = monitor::PamChecksForTesting();
  Clock::time_point asked = Clock::now();
  auto res = cli_->Get("/config", as(admin_));
  Clock::duration remembered = Clock::now() - asked;
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);

  asked = Clock::now();
  res = cli_->Get("/check", as(newcomer));
  Clock::duration firstSignIn = Clock::now() - asked;
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_GT(monitor::PamChecksForTesting(), checks);

  stop = true;
  for (auto& t : flood) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Loose bounds only: a slow machine can only make them looser.
  EXPECT_LT(remembered, std::chrono::seconds(5));
  EXPECT_LT(firstSignIn, std::chrono::seconds(5));
  uint64_t wrong = monitor::PamChecksForTesting() - checksBefore - 1;  // the newcomer's was right
  EXPECT_LE(wrong, 2 * elapsed + 2 + 1) << "over " << elapsed << " s";
  EXPECT_GT(refused, 0);
  EXPECT_EQ(otherAnswers, 0);
  // One line for the newcomer, and at most one a kFailureLineEvery for all the wrong ones.
  EXPECT_EQ(log.Grep("结果:成功").size(), 1u);
  EXPECT_LE(log.Grep("设置页登录,账号:" + outsider_.user()).size(), 1 + elapsed / 10);
}

TEST_F(SettingsLoginTest, SignInsAndSavesLeaveAnAuditTrailWithoutSecrets) {
  util::SetTimerScaleForTesting(0.001);
  testsupport::LogCapture log;
  const std::string who = ",来自:uid 0,结果:";
  uint64_t checks = monitor::PamChecksForTesting();
  ASSERT_EQ(cli_->Get("/config", as(admin_))->status, 200);
  ASSERT_EQ(cli_->Get("/check", as(admin_))->status, 200);  // remembered: no check, no line
  EXPECT_EQ(monitor::PamChecksForTesting(), checks + 1);
  EXPECT_EQ(log.Grep("INFO - 设置页登录,账号:" + admin_.user() + who + "成功").size(), 1u);

  std::string wrong = admin_.password() + "-wrong";
  ASSERT_EQ(cli_->Get("/config", {{"Authorization",
                                   testsupport::BasicAuthorization(admin_.user() + ":" + wrong)}})
                ->status,
            401);
  EXPECT_EQ(log.Grep("设置页登录,账号:" + admin_.user() + who + "账号或密码错误").size(), 1u);
  ASSERT_EQ(cli_->Get("/config", as(outsider_))->status, 403);
  EXPECT_EQ(log.Grep("设置页登录,账号:" + outsider_.user() + who + "不是管理员").size(), 1u);

  const std::string secrets[] = {"TOKEN-KEY-SECRET-1", "BROKER-PASSWORD-SECRET-2"};
  ASSERT_EQ(save("tid-2", as(admin_))->status, 200);
  ASSERT_EQ(save("tid-2", as(admin_))->status, 200);
  EXPECT_EQ(log.Grep("INFO - 保存配置,账号:" + admin_.user() + ",修改项:无").size(), 1u);
  auto res = cli_->Post("/updateConf",
                        "tokenid=tid-3&tokenkey=" + secrets[0] + "&rpassword=" + secrets[1] +
                            "&rserverip=10.1.2.3&admingroup=" + admins_.name() + "&" +
                            testsupport::kSettingsNumbers,
                        kForm, as(admin_));
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(log.Grep("保存配置,账号:" + admin_.user() +
                     ",修改项:tokenid,tokenkey,RM.rserverip,RM.rpassword")
                .size(),
            1u);

  struct Refused {
    const char* name;
    std::string body;
    testsupport::Headers headers;
    int status;
    std::string line;
  } refusals[] = {
      {"out of range", std::string("serverport=0&transtimeout=0&") + testsupport::kSettingsNumbers,
       as(admin_), 200,
       "保存配置被拒绝,账号:" + admin_.user() +
           ",原因:ServerPort 端口应为 1 到 65535 之间的整数；TransTimeout "},
      {"not an administrator", "tokenid=x", as(outsider_), 403,
       "保存配置被拒绝,账号:" + outsider_.user() + ",原因:不是管理员"},
      {"no credentials", "tokenid=x", {}, 401, "保存配置被拒绝,账号:-,原因:未登录"},
      {"not the browser's own page",
       "tokenid=x",
       {{"Authorization", admin_.Authorization()}, {"Sec-Fetch-Site", "something-new"}},
       403,
       "保存配置被拒绝,账号:-,原因:不是本机设置页发出的请求"},
  };
  std::string before = file();
  for (const auto& r : refusals) {
    res = cli_->Post("/updateConf", r.body, kForm, r.headers);
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, r.status) << r.name;
    EXPECT_EQ(log.Grep(r.line).size(), 1u) << r.name;
  }
  EXPECT_EQ(file(), before);
  std::string logged = log.Text();
  for (const std::string& secret :
       {secrets[0], secrets[1], admin_.password(), wrong, outsider_.password()}) {
    EXPECT_THAT(logged, Not(HasSubstr(secret)));
  }
}

TEST_F(SettingsLoginTest, MalformedCredentialsAreWrongCredentials) {
  // Each of the ten headers below earns the delay of a wrong password; a thousandth of it keeps
  // the test short.
  util::SetTimerScaleForTesting(0.001);
  std::string good = admin_.Authorization();
  // Most rows spoil one thing in a header that would otherwise pass. substr(6) drops "Basic ",
  // leaving the valid base64 under another scheme. The row ending in '\0' matters because PAM
  // takes C strings: cut at the NUL, that password would be the right one. The last password is
  // one byte over kMaxPasswordBytes.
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
    // The last header holds a password over the limit in base64, so failure messages show only the
    // first 80 characters.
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
    // The password was right, so a challenge would only make the browser ask again for credentials
    // that cannot help.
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
  // Same server and same credentials as before: the new group counts from the next request,
  // without a restart.
  res = cli_->Get("/config", as(admin_));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
}

// A refusal is a page in the console's language: who may sign in, with the configured group named
// (or root alone), and that closing the browser is how to leave or change the account. Status
// and headers are those of the refusal.
TEST_F(SettingsLoginTest, RefusalsSayWhoMaySignInAndHowToLeave) {
  util::SetTimerScaleForTesting(0.001);
  const std::string inGroup =
      "本机的 <code>root</code>，或 <code>" + admins_.name() + "</code> 组的成员";
  const std::string rootOnly = "只有本机的 <code>root</code>（配置项 admingroup 为空）";
  struct Case {
    const char* name;
    std::string group;
    const testsupport::ThrowawayAccount* who;  // nullptr: no credentials
    std::string wrongPassword;
    int status;
    std::string title, accounts;
  } cases[] = {
      {"no credentials", admins_.name(), nullptr, "", 401, "需要管理员登录", inGroup},
      {"a wrong password", admins_.name(), &admin_, "wrong", 401, "需要管理员登录", inGroup},
      {"outside the group", admins_.name(), &outsider_, "", 403, "此账户不能使用设置页面", inGroup},
      {"no group: root alone", "", nullptr, "", 401, "需要管理员登录", rootOnly},
      {"no group: a member is outside", "", &admin_, "", 403, "此账户不能使用设置页面", rootOnly},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    writeConfig(tc.group);
    testsupport::Headers h;
    if (tc.who != nullptr) {
      h = tc.wrongPassword.empty()
              ? as(*tc.who)
              : testsupport::Headers{
                    {"Authorization",
                     testsupport::BasicAuthorization(tc.who->user() + ":" + tc.wrongPassword)}};
    }
    for (bool saving : {false, true}) {
      auto res = saving ? save("tid-refused", h) : cli_->Get("/config", h);
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->status, tc.status);
      EXPECT_EQ(res->Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(res->HasHeader("WWW-Authenticate"), tc.status == 401);
      if (tc.status == 401) {
        EXPECT_EQ(res->Header("WWW-Authenticate"), kChallenge);
      }
      EXPECT_EQ(res->Header("Cache-Control"), "no-store");
      const std::string& page = res->body;
      EXPECT_THAT(page, HasSubstr("<title>" + tc.title + "</title>"));
      EXPECT_THAT(page, HasSubstr("<p id=\"who\">可以登录的账户：" + tc.accounts));
      EXPECT_THAT(page, HasSubstr("请关闭浏览器的所有窗口"));
      EXPECT_THAT(page, Not(HasSubstr("tid-1")));
      EXPECT_THAT(page, Not(HasSubstr("unauthorized")));
    }
  }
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
  // Both captures start before the first request, so that nothing printed or logged for it is
  // missed.
  testsupport::LogCapture log;
  testsupport::OutputCapture out;
  // The wrong password begins with the right one, so a log line that shows it gives away both.
  std::string wrong = admin_.password() + "-wrong";
  ASSERT_EQ(cli_->Get("/config?x=1", as(admin_))->status, 200);
  ASSERT_EQ(save("tid-logged", as(admin_))->status, 200);
  ASSERT_EQ(cli_->Get("/check", as(outsider_))->status, 403);
  ASSERT_EQ(cli_->Get("/", {{"Authorization",
                             testsupport::BasicAuthorization(admin_.user() + ":" + wrong)}})
                ->status,
            401);
  // A log line may be written after its reply has arrived. The text is collected once all four
  // requests have their line; otherwise a late one would go unsearched.
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Grep("| /").size() >= 4; }));
  std::string printed = out.Stop() + out.err() + log.Text();
  // The base64 text is searched for as well, since it decodes straight back to user and password.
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
    // This default is the settings pages' own refusal. The two rows with "" are turned away
    // earlier, by the listener's gate, which sends no body.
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
    // The token id carries the row's value, so each accepted save changes the file even right
    // after another accepted one: "tid-none" follows "tid-same-origin".
    auto res = save(std::string("tid-") + tc.site, h);
    ASSERT_TRUE(res) << tc.site;
    EXPECT_EQ(res->status, tc.want) << tc.site;
    // Checks both directions: an accepted save must change the file and a refused one must not.
    EXPECT_EQ(file() != before, tc.want == 200) << tc.site;
  }
}

}  // namespace
}  // namespace server
