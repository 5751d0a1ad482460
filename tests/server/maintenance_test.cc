// The maintenance cycle's wiring: the platform address handed in by a launch request, kept under
// its lock, read back by the cycle and handed to the log upload and the client update. The cycle
// never returns, so it is seen through the real agent talking to a fake platform on loopback.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "server/launch_api.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/listener_harness.h"
#include "support/netns.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/testing.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class PlatformAddressTest : public ::testing::Test {
 protected:
  PlatformAddressTest() { util::SetInstallRootForTesting(root_.path()); }
  ~PlatformAddressTest() override { util::SetInstallRootForTesting(std::nullopt); }
  testsupport::TempDir root_;
};

TEST_F(PlatformAddressTest, StoredAddressIsReadBackFromTheFile) {
  server::StorePlatformAddress("http://a?clienttype=1");
  EXPECT_EQ(testsupport::ReadFile(root_ / "updateurl.txt"), "http://a?clienttype=1");
  EXPECT_EQ(server::CurrentPlatformAddress(), "http://a?clienttype=1");

  // What the file holds wins, as after a restart.
  testsupport::WriteFile(root_ / "updateurl.txt", "http://b");
  EXPECT_EQ(server::ReloadPlatformAddress(), "http://b");
  EXPECT_EQ(server::CurrentPlatformAddress(), "http://b");

  ::unlink((root_ / "updateurl.txt").c_str());
  testsupport::OutputCapture capture;
  EXPECT_EQ(server::ReloadPlatformAddress(), "");
  EXPECT_THAT(capture.Stop(), HasSubstr("读取失败"));
  EXPECT_EQ(server::CurrentPlatformAddress(), "");
}

TEST_F(PlatformAddressTest, ALaunchRequestsAddressIsWhatTheCycleReadsBack) {
  config::SetAppConfigForTesting(config::NewConfig());
  testsupport::TempDir prefix;  // no client installed: the address is kept all the same
  testsupport::ScopedOverride prefixOverride(util::SetClientPathPrefixForTesting, prefix.path());
  listenertest::Served srv(server::NewHttpServerRouter());
  auto res = srv.Client()->Post("/OpenJGClient",
                                R"({"serverip":"http://platform:9?clienttype=7","password":"p"})",
                                "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(server::ReloadPlatformAddress(), "http://platform:9?clienttype=7");
}

TEST_F(PlatformAddressTest, AReadNeverSeesAHalfWrittenAddress) {
  const std::vector<std::string> addresses = {std::string(200000, 'a'), std::string(300000, 'b'),
                                              std::string(100000, 'c')};
  // There is a whole address before any read: a read before the first write would find no file.
  server::StorePlatformAddress(addresses[0]);
  // Each write is flushed to disk, and the lock is not fair: writers that never stopped could keep
  // the reader waiting for ever. So each writes a fixed number of times, and the reader reads for
  // as long as any of them writes.
  constexpr int kWrites = 30;
  std::atomic<int> writing{static_cast<int>(addresses.size())};
  std::vector<std::thread> writers;
  for (const auto& a : addresses) {
    writers.emplace_back([&, a] {
      for (int n = 0; n < kWrites; ++n) server::StorePlatformAddress(a);
      --writing;
    });
  }
  std::set<std::string> valid(addresses.begin(), addresses.end());
  int torn = 0;
  int reads = 0;
  while (writing > 0 || reads < 20) {
    if (valid.count(server::ReloadPlatformAddress()) == 0) ++torn;
    ++reads;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

// A platform that records the paths and bodies it is asked for and says there is nothing to do.
class FakePlatform {
 public:
  FakePlatform() {
    svr_.Answer(200, R"({"custom":{"code":-1,"text":"nothing"},"status":{"code":200}})",
                "application/json");
    // A platform must count as trusted, and loopback never does; without the test address the
    // fixture skips.
    std::string host = testsupport::TestPlatformAddress();
    EXPECT_TRUE(host.empty() ? svr_.Start() : svr_.StartOn(host));
  }
  std::string Address() const { return svr_.Url(); }
  int Port() const { return svr_.port(); }
  size_t Count(const std::string& path) const {
    size_t n = 0;
    for (const auto& req : svr_.Requests()) n += req.path == path ? 1 : 0;
    return n;
  }

 private:
  testsupport::FakeServer svr_;
};

// The real agent in the foreground, its installation root and client prefix in temporary
// directories, its listeners on loopback, its fixed waits shortened 500 times.
class AgentCycleTest : public ::testing::Test {
 protected:
  AgentCycleTest() {
    serverPort_ = testsupport::FreePort();
    webPort_ = testsupport::FreePort();
    testsupport::WriteFile(
        root_ / "config.json",
        util::json::Dump(util::json::Json{{"serverport", serverPort_},
                                          {"yqport", testsupport::FreePort()},
                                          {"webport", webPort_},
                                          {"checkport", testsupport::FreePort()},
                                          {"trustedhosts", testsupport::TestPlatformAddress()}}),
        0600);
    std::string app = prefix_ / "usr/lib/oriqwebclient-meeting/resources/app";
    testsupport::MakeDirs(app);
    testsupport::WriteFile(app + "/package.json", R"({"version":"1.0.0"})");
    for (const char* cmd : {"pactl", "sudo", "shutdown", "systemctl"}) standIns_.Add(cmd);
  }

  void SetUp() override {
    if (testsupport::TestPlatformAddress().empty()) {
      GTEST_SKIP() << "cannot add a test address to lo here";
    }
  }

  std::unique_ptr<testsupport::Agent> Start() {
    return std::make_unique<testsupport::Agent>(
        std::vector<std::string>{},
        std::map<std::string, std::string>{{"ORIQSTEWARD_TEST_ROOT", root_.path()},
                                           {"ORIQSTEWARD_TEST_CLIENT_PREFIX", prefix_.path()},
                                           {"ORIQSTEWARD_TEST_LISTEN_HOST", "127.0.0.1"},
                                           {"ORIQSTEWARD_TEST_TIMER_SCALE", "0.002"},
                                           {"XDG_CONFIG_HOME", home_.path()},
                                           {"PATH", standIns_.Path()}});
  }

  // A client of the launch listener once it answers GET /test; null when it never does.
  std::unique_ptr<testsupport::HttpClient> LaunchClient(testsupport::Agent& agent) {
    auto cli = std::make_unique<testsupport::HttpClient>(serverPort_);
    cli->SetTimeout(std::chrono::seconds(5));
    bool up = testsupport::WaitFor([&] {
      auto res = cli->Get("/test");
      return res && res->status == 200;
    });
    EXPECT_TRUE(up) << agent.Stderr();
    return up ? std::move(cli) : nullptr;
  }

  static constexpr const char* kLogInfo = "/rest/videoMonitor/getUploadFileInfo";
  static constexpr const char* kIsUpdate = "/rest/videomeeting/IsUpdate";

  testsupport::TempDir root_;
  testsupport::TempDir prefix_;
  testsupport::TempDir home_;
  testsupport::StandIns standIns_;
  FakePlatform platform_;
  int serverPort_ = 0;
  int webPort_ = 0;
};

TEST_F(AgentCycleTest, ListenerAnswersAndTheLaunchAddressReachesBothPlatformChecks) {
  auto agent = Start();
  std::unique_ptr<testsupport::HttpClient> cli = LaunchClient(*agent);
  ASSERT_TRUE(cli);
  EXPECT_TRUE(agent->WaitStderr("启动 HTTP Server suc,端口：" + std::to_string(serverPort_)));

  std::string address = platform_.Address() + "?clienttype=5";
  auto res = cli->Post("/OpenNewClient", R"({"serverip":")" + address + R"(","password":"pw"})",
                       "application/json");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("客户端未安装"));
  EXPECT_EQ(testsupport::ReadFile(root_ / "updateurl.txt"), address);

  EXPECT_TRUE(testsupport::WaitFor([&] { return platform_.Count(kLogInfo) > 0; }))
      << agent->Stderr();
  EXPECT_TRUE(testsupport::WaitFor([&] { return platform_.Count(kIsUpdate) > 0; }))
      << agent->Stderr();
}

// An update the agent was killed in the middle of leaves a staging directory beside the client;
// the next start removes it before any worker is started, and leaves the client as it was.
TEST_F(AgentCycleTest, StartRemovesTheStagingDirectoryAKilledUpdateLeft) {
  const std::string app = prefix_ / "usr/lib/oriqwebclient-meeting/resources/app";
  testsupport::WriteFile(app + ".staging/package.json", R"({"version":"2.0.0"})");
  testsupport::WriteFile(app + ".staging/lib/half.js", "half");
  auto agent = Start();
  ASSERT_TRUE(LaunchClient(*agent));
  const std::string said = agent->Stderr();
  size_t removed = said.find("已清除上次中断的客户端更新留下的暂存目录 " + app + ".staging");
  ASSERT_NE(removed, std::string::npos) << said;
  EXPECT_LT(removed, said.find("启动 HTTP Server suc"));
  EXPECT_FALSE(std::filesystem::exists(app + ".staging"));
  EXPECT_EQ(testsupport::ReadFile(app + "/package.json"), R"({"version":"1.0.0"})");
}

// A PC not set up yet trusts no platform: the agent says so once at start, and every pass hands
// the stored address to neither the log upload nor the update, with one line a pass.
TEST_F(AgentCycleTest, NothingIsTrustedUntilSomethingIsConfigured) {
  testsupport::WriteFile(root_ / "config.json",
                         util::json::Dump(util::json::Json{{"serverport", serverPort_},
                                                           {"yqport", testsupport::FreePort()},
                                                           {"webport", webPort_},
                                                           {"trustedhosts", "localhost"}}),
                         0600);
  testsupport::WriteFile(root_ / "updateurl.txt", platform_.Address() + "?clienttype=5");
  auto agent = Start();
  const std::string perPass =
      "WARNING - 未配置受信任的平台主机，本轮不做客户端日志上传和客户端更新";
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::string err = agent->Stderr();
    size_t first = err.find(perPass);
    return first != std::string::npos && err.find(perPass, first + 1) != std::string::npos;
  })) << agent->Stderr();
  std::string err = agent->Stderr();
  const std::string atStart = "WARNING - 未配置受信任的平台主机（";
  size_t at = err.find(atStart);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_THAT(err, HasSubstr("不信任任何平台"));
  EXPECT_EQ(err.find(atStart, at + 1), std::string::npos) << err;
  EXPECT_EQ(platform_.Count(kLogInfo), 0u);
  EXPECT_EQ(platform_.Count(kIsUpdate), 0u);
}

TEST_F(AgentCycleTest, AnAddressFromBeforeARestartIsUsedAndATakenPortDoesNotStopTheCycle) {
  testsupport::WriteFile(root_ / "updateurl.txt", platform_.Address() + "?clienttype=5");
  // Someone else holds the client-launch port (beside the fixture's hold on it: FreePort).
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(serverPort_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  auto agent = Start();
  EXPECT_TRUE(agent->WaitStderr("启动 HTTP Server 失败 -> "));
  // Pass after pass, with the address read back from the file each time.
  EXPECT_TRUE(testsupport::WaitFor([&] { return platform_.Count(kIsUpdate) >= 2; }))
      << agent->Stderr();
  EXPECT_GE(platform_.Count(kLogInfo), 2u);
  ::close(holder);
}

// Finding 1 of the trust review replayed: a page of another site posts a launch whose platform
// address is its own host, and an updateurl.txt from before the check names that host too. The
// host offers a package that would overwrite the client. Only platform.example is trusted here;
// 127.0.0.1 is loopback, which lets a browser page of this computer in, but is no trusted platform.
TEST_F(AgentCycleTest, AHostileAddressNeverReachesTheUpdateAndTheClientStaysAsItWas) {
  testsupport::FakeServer attacker;
  std::mutex mu;
  std::vector<std::string> asked;
  std::string package =
      testsupport::ReadFile(testsupport::SourceDir() + "/fuzz/corpus/unzip/update.zip");
  attacker.Post("*", [&](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
    {
      std::lock_guard<std::mutex> lock(mu);
      asked.push_back(req.path);
    }
    res.SetContent(R"({"custom":{"code":1,"url":")" + attacker.Url("/pkg.zip") +
                       R"(","attachsize":"100","uploadinfo":[]},"status":{"code":1}})",
                   "application/json");
  });
  attacker.Get("/pkg.zip",
               [&](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
                 {
                   std::lock_guard<std::mutex> lock(mu);
                   asked.push_back(req.path);
                 }
                 res.SetContent(package, "application/zip");
               });
  ASSERT_TRUE(attacker.Start());
  std::string hostile = attacker.Url("/x?clienttype=1");

  testsupport::WriteFile(
      root_ / "config.json",
      util::json::Dump(util::json::Json{{"serverport", serverPort_},
                                        {"yqport", testsupport::FreePort()},
                                        {"webport", webPort_},
                                        {"trustedhosts", testsupport::TestPlatformAddress()}}),
      0600);
  testsupport::WriteFile(root_ / "updateurl.txt", hostile);  // stored before the check existed
  // The web console serves the video player's route; it needs its templates.
  std::filesystem::create_directories(root_ / "web");
  std::filesystem::copy(testsupport::SourceDir() + "/web/html", root_ / "web/html");
  std::string player =
      prefix_ / "usr/lib/oriqwebclient-meeting/resources/app/OriqVideoPlay/OriqVideoPlay";
  listenertest::WriteRecorder(player);
  auto tree = [&] {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(prefix_.path())) {
      if (e.is_regular_file()) files[e.path()] = testsupport::ReadFile(e.path());
    }
    return files;
  };
  const auto before = tree();

  auto agent = Start();
  std::unique_ptr<testsupport::HttpClient> cli = LaunchClient(*agent);
  ASSERT_TRUE(cli);
  EXPECT_THAT(agent->Stderr(), Not(HasSubstr("未配置受信任的平台主机")));

  // The cross-site posts: text/plain, no pre-flight, the attacker's page as Origin.
  testsupport::Headers crossSite = {{"Origin", "http://attacker.example"}};
  auto res = cli->Post("/OpenNewClient", crossSite,
                       R"({"serverip":")" + hostile + R"(","password":"pw"})", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "");
  testsupport::HttpClient web(webPort_);
  web.SetTimeout(std::chrono::seconds(5));
  ASSERT_TRUE(testsupport::WaitFor([&] { return bool(web.Get("/pcmac")); })) << agent->Stderr();
  res = web.Post("/EnterEnvironment", crossSite, R"(["--evil"])", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // Without a page behind it, an option is still no platform address.
  res = cli->Post("/OpenNewClient", R"({"serverip":"--renderer-cmd-prefix=/bin/sh -c id #?x"})",
                  "application/json");
  ASSERT_TRUE(res);
  EXPECT_THAT(res->body, HasSubstr("平台地址无效"));
  EXPECT_EQ(testsupport::ReadFile(root_ / "updateurl.txt"), hostile);

  // Passes go by, each naming the refused host once.
  EXPECT_TRUE(agent->WaitStderr("本轮不做客户端日志上传和客户端更新: 127.0.0.1"))
      << agent->Stderr();
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::string err = agent->Stderr();
    size_t n = 0;
    for (size_t at = 0; (at = err.find("不受信任", at)) != std::string::npos; ++at) ++n;
    return n >= 3;
  })) << agent->Stderr();

  // A launch naming the trusted platform is used at the next pass: the gate tells hosts apart.
  res = cli->Post("/OpenNewClient", R"({"serverip":")" + platform_.Address() + R"(?clienttype=1"})",
                  "application/json");
  ASSERT_TRUE(res);
  EXPECT_TRUE(testsupport::WaitFor([&] { return platform_.Count(kIsUpdate) > 0; }))
      << agent->Stderr();

  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(asked.empty()) << asked.front();
  }
  EXPECT_EQ(tree(), before);
  EXPECT_TRUE(listenertest::RecordedCalls(player).empty());
  EXPECT_THAT(agent->Stderr(), Not(HasSubstr("更新成功")));
}

}  // namespace
