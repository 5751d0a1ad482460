#include "server/web_console.h"
#include "config/testing.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <optional>
#include <thread>

#include "config/config.h"
#include "config/config_loader.h"
#include "console_fixture.h"
#include "server/listener.h"
#include "status/agent_state.h"
#include "status/testing.h"
#include "support/admin_account.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/fd.h"
#include "util/mac.h"
#include "util/testing.h"

namespace server {
namespace {

bool portOpen(int port) {
  util::UniqueFd fd(testsupport::Connect(port));
  return fd.valid();
}

TEST(WebConsoleRoutesTest, RouteTable) {
  consoletest::InstallRoot root;
  testsupport::TempDir clientPrefix;  // the meeting client is "not installed" under it
  testsupport::ScopedOverride prefix(util::SetClientPathPrefixForTesting, clientPrefix.path());
  testsupport::FakeServer bridge;
  std::vector<std::string> bridgeCalls;
  std::mutex mu;
  bridge.Post("*", [&](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
    // The handler runs on the fake server's thread and the test thread reads the list later, so
    // both take the lock.
    std::lock_guard<std::mutex> lock(mu);
    bridgeCalls.push_back(req.path);
    res.SetContent("", "text/plain");
  });
  ASSERT_TRUE(bridge.Start());
  testsupport::ScopedOverride bridgeAddress(util::SetVideoBridgeAddressForTesting, bridge.Url());
  config::LoadConfig();

  auto r = NewListenerRouter();
  ASSERT_TRUE(SetUpWeb(*r).ok());
  consoletest::Served web(std::move(r));
  auto cli = web.Client();
  cli->SetDefaultHeaders(testsupport::AdminHeaders());

  // A wantStatus of 0 means any status but 404: for those rows the text in the body shows that the
  // route's own handler answered. The 404 rows pin which methods and bridge routes must stay off
  // this listener.
  struct Case {
    const char* method;
    const char* path;
    int wantStatus;
    const char* wantInBody;
  } cases[] = {
      {"GET", "/", 200, "<form"},
      {"GET", "/config", 200, "<form"},
      {"GET", "/check", 200, "<table"},
      {"GET", "/closeForm", 200, R"("code":1)"},
      {"POST", "/closeForm", 200, R"("code":1)"},
      {"GET", "/pcmac", 200, R"("mac":)"},
      {"POST", "/transfermsg", 200, "未配置TransferUrl"},
      {"POST", "/updateConf", 200, "<form"},
      // The launch routes answer their own envelope for an empty body.
      {"POST", "/OpenNewClient", 0, "custom"},
      {"POST", "/OpenPWClient", 0, "custom"},
      {"POST", "/OpenJGClient", 0, "custom"},
      {"POST", "/OpenJGNewClient", 0, "custom"},
      {"POST", "/EnterEnvironment", 0, "custom"},
      {"POST", "/getVersion", 200, "custom"},
      // Not on this listener.
      {"GET", "/test", 404, "404 page not found"},
      {"POST", "/closeVideo", 404, "404 page not found"},
      {"POST", "/openVideo", 404, "404 page not found"},
      {"POST", "/getVideoImage", 404, "404 page not found"},
      {"GET", "/updateConf", 404, "404 page not found"},
      {"POST", "/config", 404, "404 page not found"},
  };
  for (const auto& tc : cases) {
    testsupport::HttpResult res =
        std::string(tc.method) == "GET" ? cli->Get(tc.path) : cli->Post(tc.path, "", "text/plain");
    ASSERT_TRUE(res) << tc.method << " " << tc.path;
    if (tc.wantStatus != 0) {
      EXPECT_EQ(res->status, tc.wantStatus) << tc.method << " " << tc.path;
    } else {
      EXPECT_NE(res->status, 404) << tc.method << " " << tc.path;
    }
    EXPECT_NE(res->body.find(tc.wantInBody), std::string::npos)
        << tc.method << " " << tc.path << ": " << res->body;
    EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*") << tc.path;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // The two /closeForm rows are the only ones that may reach the bridge, each as /quit; a call
    // from any other row would lengthen the list.
    EXPECT_EQ(bridgeCalls, (std::vector<std::string>{"/quit", "/quit"}));
  }
  // An OPTIONS request succeeds even for a path with no route, so it must be answered before the
  // not-found handling.
  auto res = cli->Options("/no/such/path");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
}

class StartWebTest : public ::testing::Test {
 protected:
  void SetUp() override { util::SetListenHostForTesting("127.0.0.1"); }
  void TearDown() override {
    util::SetListenHostForTesting(std::nullopt);
    config::SetAppConfigForTesting(config::Config());
  }
  // Replaces the whole configuration, leaving everything but WebPort at its default. Call it
  // before StartWeb.
  void usePort(int port) {
    config::Config cfg;
    cfg.WebPort = port;
    config::SetAppConfigForTesting(cfg);
  }
};

TEST_F(StartWebTest, MissingTemplatesEndTheWorkerBeforeListening) {
  consoletest::InstallRoot root(/*with_templates=*/false);
  int port = testsupport::FreePort();
  usePort(port);
  testsupport::LogCapture logs;
  // Runs on the test's own thread, which works only because StartWeb returns when the templates
  // are missing; if it went on to listen, the test would hang here.
  StartWeb();
  std::string text = logs.Text();
  EXPECT_NE(text.find("ERROR - err:html/template: pattern matches no files: `" + root.path() +
                      "/web/html/*`"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("启动web"), std::string::npos) << text;
  EXPECT_FALSE(portOpen(port));
}

// The web console's status entry, or null.
util::json::Json webConsoleStatus() {
  util::json::Json snapshot = status::Snapshot();
  for (const auto& l : snapshot["listeners"]) {
    // The entry is copied out, since the snapshot dies with this function. Until the web console
    // has an entry the result is JSON null, so callers test is_object() first.
    if (l["name"] == "webconsole") return l;
  }
  return nullptr;
}

// StartWeb on a thread of its own, stopped and joined however the test ends.
class WebWorker {
 public:
  WebWorker()
      : thread_([this] {
          StartWeb();
          done_ = true;
        }) {}
  ~WebWorker() { Stop(); }
  void Stop() {
    // A second call does nothing: tests stop the worker early to read a finished log, and the
    // destructor then calls this again.
    if (!thread_.joinable()) return;
    // Asked again until it ends: the worker may not have reached its listener at the first ask.
    bool ended = testsupport::WaitFor([&] {
      StopListener("webconsole");
      return done_.load();
    });
    if (!ended) ADD_FAILURE() << "the web console worker did not end";
    thread_.join();
  }

 private:
  // Must stay above thread_: members are initialized in declaration order, and the new thread may
  // write done_ at once.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(StartWebTest, TakenPortLogsTheFailureTwice) {
  consoletest::InstallRoot root;
  testsupport::SilentListener taken;
  usePort(taken.port());
  testsupport::ScopedOverride scale(util::SetTimerScaleForTesting, 0.01);
  testsupport::LogCapture logs;
  // Declared after the log capture, the timer scale and the taken port, so on an early return the
  // worker is stopped while they are still in place.
  WebWorker worker;
  ASSERT_TRUE(testsupport::WaitFor([&] { return !logs.Grep("ERROR - err:").empty(); }));
  worker.Stop();
  std::string text = logs.Text();
  size_t start = text.find("INFO - 启动web,端口：" + std::to_string(taken.port()) + "\n");
  size_t failed = text.find("ERROR - 启动web异常:");
  size_t err = text.find("ERROR - err:");
  ASSERT_NE(start, std::string::npos) << text;
  ASSERT_NE(failed, std::string::npos) << text;
  ASSERT_NE(err, std::string::npos) << text;
  EXPECT_LT(start, failed);
  EXPECT_LT(failed, err);
  // Both lines carry the same error text.
  std::string a = text.substr(failed + std::string("ERROR - 启动web异常:").size());
  std::string b = text.substr(err + std::string("ERROR - err:").size());
  EXPECT_EQ(a.substr(0, a.find('\n')), b.substr(0, b.find('\n')));
  EXPECT_NE(a.substr(0, a.find('\n')).find(std::to_string(taken.port())), std::string::npos);
}

// A port held by another socket and then freed: the listener says why it waits, keeps trying,
// comes up within a retry, logs that once, and the status shows both states.
TEST_F(StartWebTest, TakenPortIsRetriedUntilItIsFree) {
  consoletest::InstallRoot root;
  std::optional<testsupport::SilentListener> taken(std::in_place);
  const int port = taken->port();
  usePort(port);
  testsupport::ScopedOverride scale(util::SetTimerScaleForTesting, 0.01);  // 10 s -> 100 ms
  testsupport::ScopedOverride state(status::ResetForTesting);
  testsupport::LogCapture logs;
  WebWorker worker;

  util::json::Json failing;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    failing = webConsoleStatus();
    return failing.is_object() && failing["state"] == "failed" &&
           failing["error"].get<std::string>().find("(retrying)") != std::string::npos;
  }));
  std::string error = failing["error"];
  EXPECT_NE(error.find(std::to_string(port)), std::string::npos) << error;
  EXPECT_EQ(error.size() - error.rfind(" (retrying)"), std::string(" (retrying)").size()) << error;

  taken.reset();
  util::json::Json up;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    up = webConsoleStatus();
    return up.is_object() && up["state"] == "listening";
  })) << logs.Text();
  EXPECT_EQ(up["port"], port);
  EXPECT_TRUE(up["error"].is_null() || up["error"] == "") << up.dump();
  testsupport::HttpClient cli(port);
  cli.SetDefaultHeaders(testsupport::AdminHeaders());
  auto res = cli.Get("/config");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // However many tries it took: the failure told once, the recovery once. Counted before the
  // worker is stopped, whose end is told as well.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return logs.Grep("INFO - webconsole 监听已恢复,端口：" + std::to_string(port)).size() == 1;
  })) << logs.Text();
  EXPECT_EQ(logs.Grep("ERROR - 启动web异常:").size(), 1u) << logs.Text();
  EXPECT_EQ(logs.Grep("ERROR - err:").size(), 1u) << logs.Text();
  worker.Stop();
}

// The real agent: a broken web console leaves the two other listeners serving.
class AgentWebConsoleTest : public ::testing::Test {
 protected:
  // Writes the child's settings and starts it, keeping the three ports in members for the tests to
  // connect to. The video bridge address names a free port, so the bridge routes answer as if no
  // bridge were there.
  std::unique_ptr<testsupport::Agent> start(bool withTemplates) {
    root_ = std::make_unique<consoletest::InstallRoot>(withTemplates);
    util::SetInstallRootForTesting(std::nullopt);  // only the child uses this root
    serverPort_ = testsupport::FreePort();
    yqPort_ = testsupport::FreePort();
    webPort_ = testsupport::FreePort();
    testsupport::WriteFile(*root_ / "config.json",
                           "{\"serverport\":" + std::to_string(serverPort_) +
                               ",\"yqport\":" + std::to_string(yqPort_) +
                               ",\"webport\":" + std::to_string(webPort_) +
                               ",\"RM\":{\"rserverip\":\"127.0.0.1\",\"rserverport\":" +
                               std::to_string(testsupport::FreePort()) + "}}",
                           0600);
    // The child gets stand_.Path() as its PATH, so that a lookup of sudo or shutdown finds the
    // test's file.
    for (const char* cmd : {"pactl", "sudo", "shutdown", "systemctl"}) stand_.Add(cmd);
    return std::make_unique<testsupport::Agent>(
        std::vector<std::string>{},
        std::map<std::string, std::string>{
            {"ORIQSTEWARD_TEST_ROOT", root_->path()},
            {"ORIQSTEWARD_TEST_LISTEN_HOST", "127.0.0.1"},
            {"ORIQSTEWARD_TEST_PAM_DIR", testsupport::TestPamDir()},
            {"ORIQSTEWARD_TEST_CLIENT_PREFIX", clientPrefix_.path()},
            {"ORIQSTEWARD_TEST_VIDEO_BRIDGE",
             "http://127.0.0.1:" + std::to_string(testsupport::FreePort())},
            {"PATH", stand_.Path()}});
  }

  // These outlive the agent, which each test holds in a local variable, so the child's directories
  // exist as long as it runs.
  std::unique_ptr<consoletest::InstallRoot> root_;
  testsupport::TempDir clientPrefix_;
  testsupport::StandIns stand_;
  int serverPort_ = 0, yqPort_ = 0, webPort_ = 0;
};

TEST_F(AgentWebConsoleTest, WithoutTemplatesTheOtherListenersServe) {
  auto agent = start(false);
  ASSERT_TRUE(agent->WaitStderr("ERROR - err:")) << agent->Stderr();
  testsupport::HttpClient launch(serverPort_);
  // The awaited log line is about the web console and says nothing of the other listeners, so each
  // of them is polled until it answers.
  ASSERT_TRUE(testsupport::WaitFor([&] { return static_cast<bool>(launch.Get("/test")); }));
  EXPECT_EQ(launch.Get("/test")->status, 200);
  testsupport::HttpClient yq(yqPort_);
  ASSERT_TRUE(testsupport::WaitFor([&] { return static_cast<bool>(yq.Post("/openVideo")); }));
  EXPECT_NE(yq.Post("/openVideo")->body.find("暂不支持"), std::string::npos);
  // Meaningful because the error was awaited above: the web worker has already given up by now.
  EXPECT_FALSE(portOpen(webPort_));
  EXPECT_EQ(agent->Stderr().find("启动web,端口"), std::string::npos);
}

TEST_F(AgentWebConsoleTest, ServesTheSettingsPages) {
  auto agent = start(true);
  ASSERT_TRUE(agent->WaitStderr("INFO - 启动web,端口：" + std::to_string(webPort_)))
      << agent->Stderr();
  testsupport::HttpClient web(webPort_);
  web.SetDefaultHeaders(testsupport::AdminHeaders());
  // The start line is logged even when the port cannot be bound, as the taken-port tests show, so
  // the page is polled as well.
  ASSERT_TRUE(testsupport::WaitFor([&] { return static_cast<bool>(web.Get("/config")); }));
  auto res = web.Get("/config");
  EXPECT_EQ(res->status, 200);
  // The page shows the port written by start(), which proves that the child read that config.json.
  EXPECT_NE(res->body.find("value=\"" + std::to_string(serverPort_) + "\""), std::string::npos);
  EXPECT_EQ(agent->Stderr().find("err:"), std::string::npos) << agent->Stderr();
}

}  // namespace
}  // namespace server
