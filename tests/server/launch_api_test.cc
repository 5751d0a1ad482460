// The client-launch API over a real loopback listener, with the meeting client, its video player
// and pactl replaced by recording stand-ins.
#include "server/launch_api.h"
#include "config/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "business/meeting_client.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/listener_harness.h"
#include "support/netns.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/files.h"
#include "util/mac.h"
#include "util/path.h"
#include "util/testing.h"

namespace {

using listenertest::RecordedCalls;
using listenertest::Served;
using listenertest::WriteRecorder;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using testsupport::LogCapture;

constexpr const char* kPassword = "S3cr3t-Pw";
constexpr const char* kSuccess =
    R"({"custom":{"code":1,"text":"success"},"status":{"code":200,"text":"success"}})";

std::string envelope(const std::string& custom) {
  return R"({"custom":)" + custom + R"(,"status":{"code":200,"text":"success"}})";
}

std::string launchBody(const std::string& serverip) {
  return util::json::Dump(util::json::Json{
      {"roomid", "R1"}, {"username", "U1"}, {"password", kPassword}, {"serverip", serverip}});
}

std::unique_ptr<http::Router> launchRouter() {
  auto r = server::NewHttpServerRouter();
  // Routed only by the web console; served here too so one listener covers every handler.
  r->POST("/EnterEnvironment", server::EnterEnvironment);
  r->GET("/pcmac", server::pcmacHandler);
  return r;
}

class LaunchApiTest : public ::testing::Test {
 protected:
  LaunchApiTest() {
    config::SetAppConfigForTesting(config::NewConfig());
    util::SetInstallRootForTesting(root_.path());
    util::SetClientPathPrefixForTesting(prefix_.path());
    util::SetOsNameForTesting(std::nullopt);
    standIns_.Add("pactl");
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", standIns_.Path().c_str(), 1);
    // Only now: the listener's threads read PATH when they start a program.
    srv_ = std::make_unique<Served>(launchRouter());
    cli_ = srv_->Client();
  }
  ~LaunchApiTest() override {
    srv_.reset();
    ::setenv("PATH", oldPath_.c_str(), 1);
    util::SetOsNameForTesting(std::nullopt);
    util::SetClientPathPrefixForTesting(std::nullopt);
    util::SetInstallRootForTesting(std::nullopt);
  }

  std::string ClientProgram(bool windows = false) const {
    return business::meeting_client::ClientProgramFor(windows);
  }
  std::string UpdateUrlText() const { return testsupport::ReadFile(root_ / "updateurl.txt"); }
  bool UpdateUrlExists() const { return util::FilesIsExist(root_ / "updateurl.txt"); }

  testsupport::HttpResult Post(const std::string& path, const std::string& body,
                               const std::string& type = "application/json") {
    return cli_->Post(path, body, type);
  }

  // Waits for the n-th recorded call of a stand-in at a fixed path.
  std::vector<std::string> WaitCalls(const std::string& program, size_t n) {
    testsupport::WaitFor([&] { return RecordedCalls(program).size() >= n; });
    return RecordedCalls(program);
  }

  testsupport::TempDir root_;
  testsupport::TempDir prefix_;
  // Programs start directly unless a test says systemd runs: whether this machine's does must not
  // decide how the launches below go.
  testsupport::ScopedOverride<std::optional<bool>> systemd_{util::SetSystemdRunningForTesting,
                                                            false};
  testsupport::StandIns standIns_;
  std::string oldPath_;
  LogCapture log_;
  std::unique_ptr<Served> srv_;
  std::unique_ptr<testsupport::HttpClient> cli_;
};

TEST_F(LaunchApiTest, PageAddressFromEveryShapeOfPlatformAddress) {
  const std::string judge = "/pages/communication/judge_page/judge_monitor.html";
  const std::string supervise = "/pages/communication/supervise_page/supervise_monitor.html";
  const std::string q = std::string("?userguid=U1&password=") + kPassword + "&roomid=R1&platform=";
  struct Case {
    std::string name, route, serverip, page;
    bool clientTypeError;
  } cases[] = {
      {"evaluator", "/OpenNewClient", "http://p:8080?clienttype=P",
       "http://p:8080" + judge + q + "P", false},
      {"evaluator alias", "/OpenPWClient", "http://p?clienttype=P", "http://p" + judge + q + "P",
       false},
      {"supervisor", "/OpenJGClient", "http://p:8080?clienttype=P",
       "http://p:8080" + supervise + q + "P", false},
      {"supervisor alias", "/OpenJGNewClient", "http://p?clienttype=P",
       "http://p" + supervise + q + "P", false},
      {"no question mark", "/OpenNewClient", "http://p:8080", "http://p:8080" + judge + q, true},
      {"no equals sign", "/OpenNewClient", "http://p?clienttype", "http://p?clienttype", true},
      {"value runs to the next equals", "/OpenNewClient", "http://p?clienttype=P&lang=zh",
       "http://p" + judge + q + "P&lang", false},
      {"second question mark", "/OpenNewClient", "http://p?x?clienttype=P",
       "http://p?x?clienttype=P", true},
      {"spaces and quotes go in unchanged", "/OpenNewClient", "http://p?clienttype=a b'\"",
       "http://p" + judge + q + "a b'\"", false},
  };
  WriteRecorder(ClientProgram());
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t errorsBefore = log_.Grep("传入的地址参数中未包含clienttype").size();
    auto res = Post(c.route, launchBody(c.serverip));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, kSuccess);
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");

    auto recorded = WaitCalls(ClientProgram(), ++calls);
    ASSERT_THAT(recorded, SizeIs(calls));
    EXPECT_EQ(recorded.back(), "[" + c.page + "][true][false][]");
    EXPECT_EQ(UpdateUrlText(), c.serverip);
    EXPECT_EQ(server::CurrentPlatformAddress(), c.serverip);

    EXPECT_THAT(log_.Grep("视频会议参数:" + c.serverip + " R1 U1 ******"), Not(IsEmpty()));
    std::string masked = c.page;
    size_t at = masked.find(kPassword);
    if (at != std::string::npos) masked.replace(at, std::string(kPassword).size(), "******");
    EXPECT_THAT(log_.Grep("视频会议mainpage:" + masked), Not(IsEmpty()));
    EXPECT_EQ(log_.Grep("传入的地址参数中未包含clienttype").size(),
              errorsBefore + (c.clientTypeError ? 1 : 0));
  }
  EXPECT_THAT(log_.Text(), Not(HasSubstr(kPassword)));
  EXPECT_TRUE(testsupport::WaitFor([&] { return standIns_.Calls("pactl").size() >= 2 * calls; }));
}

// The address becomes the client's first argument and the place updates come from: only an
// absolute web address is kept and started, so no option or local file reaches the client.
TEST_F(LaunchApiTest, PlatformAddressThatIsNotAWebAddressIsRefusedBeforeAnythingHappens) {
  const std::string invalid = envelope(R"({"code":-1,"text":"平台地址无效"})");
  struct Case {
    std::string serverip;
    bool valid;
  } cases[] = {
      {"--renderer-cmd-prefix=/bin/sh -c id #?x", false},
      {"-http://p?clienttype=1", false},
      {"file:///etc/passwd?a", false},
      {"ftp://p/x?clienttype=1", false},
      {"javascript:alert(1)//?clienttype=1", false},
      {"http:/p?clienttype=1", false},
      {"http://?clienttype=1", false},
      {"http://", false},
      {" http://p?clienttype=1", false},
      {"http://user@p?clienttype=1", false},
      {"http://p\\@evil/?clienttype=1", false},
      {"http://p:99999/?clienttype=1", false},
      {"http://[::1?clienttype=1", false},
      {"", false},
      {"HTTPS://P.example:8443/base?clienttype=1", true},
      {"http://[::1]:8080?clienttype=1", true},
      {"http://10.0.0.5", true},
  };
  WriteRecorder(ClientProgram());
  size_t calls = 0;
  for (const char* route : {"/OpenNewClient", "/OpenJGClient"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + " " + c.serverip);
      ::unlink((root_ / "updateurl.txt").c_str());
      auto res = Post(route, launchBody(c.serverip));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      if (c.valid) {
        EXPECT_EQ(res->body, kSuccess);
        EXPECT_EQ(UpdateUrlText(), c.serverip);
        ++calls;
        EXPECT_THAT(WaitCalls(ClientProgram(), calls), SizeIs(calls));
      } else {
        EXPECT_EQ(res->body, invalid);
        EXPECT_FALSE(UpdateUrlExists());
      }
    }
  }
  EXPECT_THAT(RecordedCalls(ClientProgram()), SizeIs(calls));
  EXPECT_THAT(RecordedCalls(ClientProgram()),
              Each(MatchesRegex(R"(\[[hH][tT][tT][pP][sS]?://.*)")));
}

TEST_F(LaunchApiTest, ClientStartUnmutesTheDefaultOutputAt80Percent) {
  WriteRecorder(ClientProgram());
  testsupport::OutputCapture capture;
  auto res = Post("/OpenNewClient", launchBody("http://p?clienttype=P"));
  std::string out = capture.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kSuccess);
  EXPECT_THAT(out, HasSubstr("Waiting for command to finish...\n"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return standIns_.Calls("pactl").size() >= 2; }));
  auto calls = standIns_.Calls("pactl");
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()),
            (std::set<std::string>{"[set-sink-mute][@DEFAULT_SINK@][0]",
                                   "[set-sink-volume][@DEFAULT_SINK@][80%]"}));
}

TEST_F(LaunchApiTest, BodiesThatDoNotBindAre400WithTheRoutesEnvelope) {
  // The JSON reader's own words for each body, as the reply carries them.
  const std::string wrongType =
      "json: cannot unmarshal number 5 into field serverip of type string";
  const std::string notJson =
      "json: parse error at line 1, column 1: syntax error while parsing value - invalid literal";
  // Beyond the reader's bounds: answered like any other body that does not bind.
  const std::string deepBody = std::string(65, '[') + std::string(65, ']');
  const std::string tooDeep = "json: document nested deeper than 64 levels";
  // None of the texts above needs escaping inside a JSON string.
  auto failure = [](const std::string& text) {
    return envelope(R"({"code":-1,"text":")" + text + R"("})");
  };
  auto successErr = [](const std::string& text) {
    return envelope(R"({"code":1,"err":")" + text + R"(","text":"success"})");
  };
  struct Case {
    std::string route, body, reply;
  } cases[] = {
      {"/OpenNewClient", "", failure("EOF")},
      {"/OpenPWClient", "", failure("EOF")},
      {"/OpenJGClient", "", successErr("EOF")},
      {"/OpenJGNewClient", "", successErr("EOF")},
      {"/OpenNewClient", R"({"serverip":5})", failure(wrongType)},
      {"/OpenJGClient", R"({"serverip":5})", successErr(wrongType)},
      {"/OpenNewClient", "roomid=1", failure(notJson)},
      {"/OpenNewClient", deepBody, failure(tooDeep)},
      {"/OpenJGClient", deepBody, successErr(tooDeep)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto res = Post(c.route, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body, c.reply);
  }
  EXPECT_FALSE(UpdateUrlExists());

  // A POST without Content-Length carries no body either.
  std::string raw = testsupport::RawExchange(
      srv_->port(), "POST /OpenNewClient HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testsupport::StatusOf(raw), 400);
  EXPECT_EQ(testsupport::BodyOf(raw), failure("EOF"));
}

TEST_F(LaunchApiTest, ContentTypeDoesNotMatterForALaunchBody) {
  WriteRecorder(ClientProgram());
  auto res = Post("/OpenNewClient", launchBody("http://p?clienttype=P"), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kSuccess);
  EXPECT_THAT(WaitCalls(ClientProgram(), 1), SizeIs(1));
  EXPECT_TRUE(testsupport::WaitFor([&] { return standIns_.Calls("pactl").size() >= 2; }));
}

TEST_F(LaunchApiTest, MissingClientIsReportedInTheHostSystemsWordsAfterTheAddressIsKept) {
  struct Case {
    std::optional<std::string> os;
    std::string text;
  } cases[] = {{std::nullopt, "客户端未安装"},
               {"windows", "视频会议客户端未安装"},
               {"darwin", "视频会议客户端未安装"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os.value_or("linux"));
    util::SetOsNameForTesting(c.os);
    std::string address = "http://p" + std::to_string(++n) + "?clienttype=P";
    auto res = Post("/OpenJGClient", launchBody(address));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, envelope(R"({"code":-1,"text":")" + c.text + R"("})"));
    EXPECT_EQ(UpdateUrlText(), address);
  }
}

TEST_F(LaunchApiTest, OnOtherSystemsTheWindowsClientIsStartedWithoutAudioSettings) {
  util::SetOsNameForTesting("windows");
  WriteRecorder(ClientProgram(true));
  auto res = Post("/OpenNewClient", launchBody("http://p?clienttype=P"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kSuccess);
  auto calls = WaitCalls(ClientProgram(true), 1);
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_THAT(calls[0], HasSubstr("judge_monitor.html"));
  EXPECT_THAT(calls[0], HasSubstr("][true][false][]"));
  EXPECT_THAT(standIns_.Calls("pactl"), IsEmpty());
}

// Started directly (no systemd here, as the fixture sets it), the failed exec reaches the agent;
// through systemd-run it would fail inside the scope, after the agent had answered.
TEST_F(LaunchApiTest, AClientThatCannotStartEndsTheRequestWithoutAReply) {
  testsupport::MakeDirs(prefix_ / "usr/bin");
  testsupport::WriteFile(ClientProgram(), "not a program", 0644);
  testsupport::OutputCapture capture;
  auto res = Post("/OpenNewClient", launchBody("http://p?clienttype=P"));
  std::string out = capture.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_THAT(out, HasSubstr(ClientProgram()));
  EXPECT_THAT(out, Not(HasSubstr("Waiting for command to finish")));
  EXPECT_THAT(standIns_.Calls("pactl"), IsEmpty());
}

TEST_F(LaunchApiTest, VersionOfTheInstalledClient) {
  struct Case {
    std::string name;
    std::optional<std::string> os;
    std::optional<std::string> file;  // package.json content; nullopt: no file
    bool directory;                   // package.json is a directory: cannot be read
    std::string reply;                // empty: no reply at all
  } cases[] = {
      {"missing", std::nullopt, std::nullopt, false,
       envelope(R"({"code":-1,"text":"客户端未安装"})")},
      {"version", std::nullopt, R"({"name":"x","version":"2.3.1"})", false,
       envelope(R"({"code":1,"text":"success","version":"2.3.1"})")},
      {"key case", std::nullopt, R"({"Version":"1.0.0"})", false,
       envelope(R"({"code":1,"text":"success","version":"1.0.0"})")},
      {"no version member", std::nullopt, R"({"name":"x"})", false,
       envelope(R"({"code":1,"text":"success","version":""})")},
      {"unreadable", std::nullopt, std::nullopt, true, ""},
      {"windows path", "windows", R"({"version":"9.9"})", false,
       envelope(R"({"code":1,"text":"success","version":"9.9"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir prefix;
    util::SetClientPathPrefixForTesting(prefix.path());
    util::SetOsNameForTesting(c.os);
    std::string file = business::meeting_client::VersionFileFor(c.os == "windows");
    testsupport::MakeDirs(util::DirName(file));
    if (c.file) testsupport::WriteFile(file, *c.file);
    if (c.directory) testsupport::MakeDirs(file);
    auto res = Post("/getVersion", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply);
  }
}

TEST_F(LaunchApiTest, VersionFileThatDoesNotParseIsReportedWithTheReadersText) {
  struct Case {
    std::string content, error;  // the error needs no escaping inside a JSON string
  } cases[] = {
      {"not json",
       "json: parse error at line 1, column 2: syntax error while parsing value - invalid literal"},
      {R"({"version":5})", "json: cannot unmarshal number 5 into field version of type string"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string file = business::meeting_client::VersionFileFor(false);
    testsupport::MakeDirs(util::DirName(file));
    testsupport::WriteFile(file, c.content);
    auto res = Post("/getVersion", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, envelope(R"({"code":-1,"text":")" + c.error + R"("})"));
    EXPECT_THAT(log_.Grep("Error unmarshalling JSON: "), Not(IsEmpty()));
  }
}

// The reply to an unchanged version file is kept; each way an update changes the file must still
// show in the next reply, and a file that does not decode is reported every time.
TEST_F(LaunchApiTest, VersionReplyFollowsTheFileAcrossUpdates) {
  const std::string kBroken =
      R"({"code":-1,"text":"json: cannot unmarshal number 5 into field version of type string"})";
  struct Step {
    std::string name;
    std::string write;      // new content; empty: the file stays as it is
    bool renamedIntoPlace;  // written beside and renamed over, as an installer does
    std::string custom;     // the reply's custom part
  } steps[] = {
      {"first read", R"({"version":"1.0"})", false,
       R"({"code":1,"text":"success","version":"1.0"})"},
      {"unchanged", "", false, R"({"code":1,"text":"success","version":"1.0"})"},
      {"renamed, same size", R"({"version":"2.0"})", true,
       R"({"code":1,"text":"success","version":"2.0"})"},
      {"rewritten in place", R"({"version":"3.0.1"})", false,
       R"({"code":1,"text":"success","version":"3.0.1"})"},
      {"broken", R"({"version":5})", false, kBroken},
      {"still broken", "", false, kBroken},
      {"mended", R"({"version":"4"})", true, R"({"code":1,"text":"success","version":"4"})"},
  };
  std::string file = business::meeting_client::VersionFileFor(false);
  testsupport::MakeDirs(util::DirName(file));
  size_t reported = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.renamedIntoPlace) {
      testsupport::WriteFile(file + ".new", step.write);
      ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
    } else if (!step.write.empty()) {
      testsupport::WriteFile(file, step.write);
    }
    auto res = Post("/getVersion", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, envelope(step.custom));
    size_t now = log_.Grep("Error unmarshalling JSON: ").size();
    EXPECT_EQ(now, reported + (step.custom == kBroken ? 1 : 0));
    reported = now;
  }
}

TEST_F(LaunchApiTest, EnterEnvironmentPassesTheListAsArgumentsWithoutAShell) {
  std::string player = business::meeting_client::VideoPlayerFor(false);
  WriteRecorder(player);
  testsupport::OutputCapture capture;
  auto res = Post("/EnterEnvironment", R"(["a","b c","; touch /tmp/x","-rf"])",
                  "application/json; charset=utf-8");
  std::string out = capture.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kSuccess);
  EXPECT_THAT(out, HasSubstr("application/json\n"));
  EXPECT_THAT(out, HasSubstr("[a b c ; touch /tmp/x -rf]\n"));
  EXPECT_THAT(WaitCalls(player, 1), ElementsAre("[a][b c][; touch /tmp/x][-rf]"));

  util::SetOsNameForTesting("darwin");
  std::string windowsPlayer = business::meeting_client::VideoPlayerFor(true);
  WriteRecorder(windowsPlayer);
  res = Post("/EnterEnvironment", R"(["x"])");
  ASSERT_TRUE(res);
  EXPECT_THAT(WaitCalls(windowsPlayer, 1), ElementsAre("[x]"));
}

TEST_F(LaunchApiTest, EnterEnvironmentRefusesWhatIsNotAListOfTexts) {
  std::string player = business::meeting_client::VideoPlayerFor(false);
  WriteRecorder(player);
  for (const std::string body : {"", "[1]", R"({"a":"b"})", "a,b", "[\"a\""}) {
    SCOPED_TRACE(body);
    auto res = Post("/EnterEnvironment", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_THAT(res->body, HasSubstr(R"({"custom":{"code":1,"err":")"));
    EXPECT_THAT(res->body, HasSubstr(R"(","text":"success"})"));
    if (body.empty()) {
      EXPECT_THAT(res->body, HasSubstr(R"("err":"EOF")"));
    }
  }
  EXPECT_THAT(RecordedCalls(player), IsEmpty());
}

TEST_F(LaunchApiTest, EnterEnvironmentAnswersSuccessEvenWhenThePlayerIsMissing) {
  auto res = Post("/EnterEnvironment", R"(["a"])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kSuccess);
}

TEST_F(LaunchApiTest, LivenessAndMacAddress) {
  auto res = cli_->Get("/test?probe=1");
  ASSERT_TRUE(res);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      res->body, m,
      std::regex(
          R"(\{"custom":\{"code":1,"now":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","text":"success"\},"status":\{"code":200,"text":"success"\}\})")))
      << res->body;
  EXPECT_THAT(log_.Grep("INFO - GET /test?probe=1"), SizeIs(1));

  res = cli_->Get("/pcmac");
  ASSERT_TRUE(res);
  std::string mac = util::GetMacAddress();
  EXPECT_EQ(res->body, mac.empty()
                           ? envelope(R"({"code":-1,"text":"未获取到物理地址"})")
                           : envelope(R"({"code":1,"mac":")" + mac + R"(","text":"success"})"));
}

TEST_F(LaunchApiTest, LaunchRoutesArePostOnly) {
  for (const char* path : {"/OpenNewClient", "/OpenJGClient", "/getVersion"}) {
    auto res = cli_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found");
  }
}

// Programs started for a page run as the user who owns the requesting connection. Requests from
// another user come from a curl run as uid 65534 with an environment of its own; root's from the
// in-process client.
class LaunchAsRequesterTest : public LaunchApiTest {
 protected:
  LaunchAsRequesterTest() {
    // uid 65534 must reach the stand-ins and leave its records.
    for (const std::string& dir : {prefix_.path(), standIns_.dir()}) ::chmod(dir.c_str(), 0755);
    ::chmod(out_.path().c_str(), 01777);
    WriteWho(ClientProgram(), "client");
    WriteWho(business::meeting_client::VideoPlayerFor(false), "player");
    testsupport::WriteFile(standIns_.dir() + "/pactl",
                           "#!/bin/sh\nid -u >> " + (out_ / "pactl.uids") + "\n", 0755);
    testsupport::WriteFile(out_ / "pactl.uids", "", 0666);
  }

  // A stand-in that writes its uid, groups, arguments and environment to <out>/<name>.
  void WriteWho(const std::string& path, const std::string& name) {
    testsupport::MakeDirs(util::DirName(path));
    std::string record = out_ / name;
    testsupport::WriteFile(
        path,
        "#!/bin/sh\n{ echo \"uid=$(id -u) groups=$(id -G)\"; echo \"args=$*\"; env; }"
        " > " +
            record + ".$$\nmv " + record + ".$$ " + record + "\n",
        0755);
  }
  // The record of a stand-in, once it is there; removed, so the next start leaves a new one.
  std::string Who(const std::string& name) {
    std::string path = out_ / name;
    if (!testsupport::WaitFor([&] { return ::access(path.c_str(), F_OK) == 0; })) return "";
    std::string text = testsupport::ReadFile(path);
    ::unlink(path.c_str());
    return text;
  }

  // POSTs as uid 65534 through curl, whose environment holds DISPLAY and a variable that is not
  // a session variable; returns the reply body.
  std::string PostAsNobody(const std::string& path, const std::string& body) {
    testsupport::Captured r = testsupport::RunCapture(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-i",
         "DISPLAY=:42", "NOT_A_SESSION_VARIABLE=1", "/usr/bin/curl", "-s", "-m", "20", "-H",
         "Content-Type: application/json", "--data-binary", body,
         "http://127.0.0.1:" + std::to_string(srv_->port()) + path});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  testsupport::TempDir out_;
};

TEST_F(LaunchAsRequesterTest, ProgramsRunAsTheUserWhoAskedWithTheirAccountAndSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
  testsupport::ScopedEnv marker("ORIQ_AGENT_ONLY", "agent");
  struct Case {
    std::string route;
    bool asNobody;
    bool systemd;
  } cases[] = {
      {"/OpenNewClient", true, false},     {"/OpenJGClient", true, true},
      {"/EnterEnvironment", true, true},   {"/OpenPWClient", false, true},
      {"/EnterEnvironment", false, false},
  };
  std::string player = business::meeting_client::VideoPlayerFor(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + (c.asNobody ? " as 65534" : " as root") +
                 (c.systemd ? ", systemd" : ""));
    systemd_.Set(c.systemd);
    ::unlink((standIns_.dir() + "/systemd-run.calls").c_str());
    ::unlink((standIns_.dir() + "/systemd-run.uids").c_str());
    testsupport::WriteFile(out_ / "pactl.uids", "", 0666);
    bool launch = c.route != "/EnterEnvironment";
    std::string body = launch ? launchBody("http://p?clienttype=P") : R"(["-platform","xcb"])";
    std::string reply;
    if (c.asNobody) {
      reply = PostAsNobody(c.route, body);
    } else {
      auto res = Post(c.route, body);
      ASSERT_TRUE(res);
      reply = res->body;
    }
    EXPECT_EQ(reply, kSuccess);

    std::string who = Who(launch ? "client" : "player");
    std::string uid = c.asNobody ? "65534" : "0";
    if (c.asNobody) {
      EXPECT_THAT(who, HasSubstr("uid=65534 groups=65534\n"));
      EXPECT_THAT(who, HasSubstr("\nHOME=/nonexistent\n"));
      EXPECT_THAT(who, HasSubstr("\nUSER=nobody\n"));
      EXPECT_THAT(who, HasSubstr("\nLOGNAME=nobody\n"));
      EXPECT_THAT(who, HasSubstr("\nDISPLAY=:42\n"));
      EXPECT_THAT(who, Not(HasSubstr("NOT_A_SESSION_VARIABLE")));
      EXPECT_THAT(who, Not(HasSubstr("ORIQ_AGENT_ONLY")));
    } else {
      EXPECT_THAT(who, HasSubstr("uid=0 "));
      EXPECT_THAT(who, HasSubstr("\nORIQ_AGENT_ONLY=agent\n"));
    }
    if (launch) {
      EXPECT_TRUE(testsupport::WaitFor([&] {
        return testsupport::ReadFile(out_ / "pactl.uids") == uid + "\n" + uid + "\n";
      })) << testsupport::ReadFile(out_ / "pactl.uids");
      // The client's user is remembered for its logs; root's launch clears the name.
      EXPECT_EQ(testsupport::ReadFile(root_ / "clientuser.txt"), c.asNobody ? "nobody" : "");
      EXPECT_EQ(server::ReloadClientUser(), c.asNobody ? "nobody" : "");
    } else {
      EXPECT_THAT(who, HasSubstr("args=-platform xcb\n"));
    }

    std::vector<std::string> scoped = standIns_.Calls("systemd-run");
    if (!c.systemd) {
      EXPECT_THAT(scoped, IsEmpty());
      continue;
    }
    ASSERT_THAT(scoped, SizeIs(1));
    std::string head = std::string("[--scope][--collect][--quiet][--description=oriqsteward: ") +
                       (launch ? "meeting client" : "video player") + "]" +
                       (c.asNobody ? "[--uid=65534][--gid=65534]" : "") + "[--][" +
                       (launch ? ClientProgram() : player) + "]";
    EXPECT_EQ(scoped[0].substr(0, head.size()), head);
    EXPECT_EQ(testsupport::ReadFile(standIns_.dir() + "/systemd-run.uids"), "0\n");
  }
}

TEST_F(LaunchAsRequesterTest, KeptClientUserIsOnlyAPlainAccountName) {
  struct Case {
    std::string text, reloaded;
  } cases[] = {
      {"alice", "alice"}, {"svc-meet_1", "svc-meet_1"},
      {"../etc", ""},     {"/home/x", ""},
      {"-x", ""},         {"a b", ""},
      {"alice\n", ""},    {std::string(33, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::WriteFile(root_ / "clientuser.txt", c.text);
    EXPECT_EQ(server::ReloadClientUser(), c.reloaded);
  }
  ::unlink((root_ / "clientuser.txt").c_str());
  EXPECT_EQ(server::ReloadClientUser(), "");
}

// A connection whose client has gone by the time the handler asks names no owner either: the
// handler is held until the client has closed its end.
TEST_F(LaunchAsRequesterTest, AConnectionAlreadyGoneGetsNothingStarted) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto r = launchRouter();
  r->Use([&](http::Context& c) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    c.Next();
  });
  Served srv(std::move(r));
  for (std::string path : {"/OpenNewClient", "/EnterEnvironment"}) {
    SCOPED_TRACE(path);
    std::string body = path == "/OpenNewClient" ? launchBody("http://p?clienttype=P") : "[]";
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t before = log_.Grep("无法确定请求的用户: 127.0.0.1 (no such connection)").size();
    int fd = testsupport::Connect(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
      ::close(fd);
      entered = false;
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(testsupport::WaitFor([&] {
      return log_.Grep("无法确定请求的用户: 127.0.0.1 (no such connection)").size() == before + 1;
    }));
    std::lock_guard<std::mutex> lock(mu);
    release = false;
  }
  EXPECT_FALSE(UpdateUrlExists());
  EXPECT_FALSE(util::FilesIsExist(out_ / "client"));
  EXPECT_FALSE(util::FilesIsExist(out_ / "player"));
}

// nothing is kept or started, and each route answers its failure.
TEST_F(LaunchAsRequesterTest, APeerThatIsNotLoopbackGetsNothingStarted) {
  bool ran = testsupport::InPrivateNetwork([this] {
    testsupport::AddLanAddress();
    Served lan(launchRouter(), "10.77.0.1");
    auto cli = lan.Client();
    struct Case {
      std::string route, body, reply;
    } cases[] = {
        {"/OpenNewClient", launchBody("http://p?clienttype=P"),
         envelope(R"({"code":-1,"text":"无法确定请求的用户"})")},
        {"/OpenJGClient", launchBody("http://p?clienttype=P"),
         envelope(R"({"code":-1,"text":"无法确定请求的用户"})")},
        {"/EnterEnvironment", R"(["a"])",
         envelope(R"({"code":1,"err":"无法确定请求的用户","text":"success"})")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.route);
      auto res = cli->Post(c.route, c.body, "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, c.reply);
    }
    EXPECT_FALSE(UpdateUrlExists());
    EXPECT_FALSE(util::FilesIsExist(root_ / "clientuser.txt"));
    EXPECT_FALSE(util::FilesIsExist(out_ / "client"));
    EXPECT_FALSE(util::FilesIsExist(out_ / "player"));
    EXPECT_EQ(testsupport::ReadFile(out_ / "pactl.uids"), "");
    EXPECT_THAT(log_.Grep("无法确定请求的用户: 10.77.0.1"), SizeIs(3));
  });
  if (!ran) GTEST_SKIP() << "private network namespaces are not permitted here (or no ip command)";
}

TEST(PageAddressTest, PasswordSlotTakesTheGivenText) {
  server::PWClient p{"R", "U", "real", "http://b?clienttype=P"};
  bool found = false;
  EXPECT_EQ(server::internal::PageAddress("/x.html", p, "******", &found),
            "http://b/x.html?userguid=U&password=******&roomid=R&platform=P");
  EXPECT_TRUE(found);
}

}  // namespace
