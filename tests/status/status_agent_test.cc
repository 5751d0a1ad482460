// The status page, its JSON twin and `oriqsteward status` against the real agent binary: a fresh
// agent without settings, one registered and connected to the test broker through a relay that
// can cut the connection, and one whose maintenance pass meets a refused update package.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "amqp_support.h"
#include "support/admin_account.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/support.h"
#include "util/json.h"
#include "util/mac.h"

namespace {

using std::chrono::seconds;
using testsupport::Agent;
using testsupport::TempDir;
using Json = nlohmann::json;

constexpr const char* kTokenKey = "TK-S3cret-key";

class StatusAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standIns_.Add("sudo");
    standIns_.Add("pactl");
    std::filesystem::create_directories(root_ / "web");
    std::filesystem::copy(testsupport::SourceDir() + "/web/html", root_ / "web/html");
  }

  // config.json with the three listeners on free loopback ports, plus extra members.
  void writeConfig(const std::string& extra, int launchPort = 0) {
    if (launchPort == 0) launchPort = testsupport::FreePort();
    std::string json = "{\"serverport\":" + std::to_string(launchPort) +
                       ",\"yqport\":" + std::to_string(yqPort_) +
                       ",\"webport\":" + std::to_string(webPort_) +
                       ",\"tokenid\":\"tid\",\"tokenkey\":\"" + kTokenKey + "\"" + extra + "}";
    testsupport::WriteFile(root_ / "config.json", json, 0600);
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env =
        testsupport::SandboxedAgentEnv(root_.path(), standIns_);
    // 300 s -> 6 s, 20 s -> 400 ms, 10 s -> 200 ms, 5 s -> 100 ms.
    env["ORIQSTEWARD_TEST_TIMER_SCALE"] = "0.02";
    return env;
  }

  std::unique_ptr<Agent> startAgent() {
    return std::make_unique<Agent>(std::vector<std::string>{}, env());
  }

  // One answer of the web console; status -1 when nothing answered.
  std::pair<int, std::string> get(const std::string& path,
                                  const testsupport::Headers& headers = {}) {
    testsupport::HttpClient cli(webPort_);
    cli.SetTimeout(std::chrono::seconds(5));
    auto res = cli.Get(path, headers);
    if (!res) return {-1, ""};
    return {res->status, res->body};
  }

  Json statusJson() {
    auto [code, body] = get("/status.json");
    if (code != 200) return Json();
    return Json::parse(body, nullptr, false);
  }

  // Polls /status.json until pred holds; returns the last document.
  Json waitStatus(const std::function<bool(const Json&)>& pred, seconds limit = seconds(30)) {
    Json last;
    testsupport::WaitFor(
        [&] {
          last = statusJson();
          return last.is_object() && pred(last);
        },
        limit);
    return last;
  }

  static const Json* listener(const Json& doc, const std::string& name) {
    for (const auto& l : doc["listeners"]) {
      if (l["name"] == name) return &l;
    }
    return nullptr;
  }

  // The account name of the effective uid of a running process.
  static std::string processUser(long long pid) {
    std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status");
    std::smatch m;
    if (!std::regex_search(status, m, std::regex("\nUid:\t\\d+\t(\\d+)\t"))) return "";
    passwd* pw = getpwuid(static_cast<uid_t>(std::stoul(m[1])));
    return pw != nullptr ? pw->pw_name : m[1].str();
  }

  testsupport::Captured statusCommand() {
    std::vector<std::string> argv = {"env"};
    for (const auto& [k, v] : env()) argv.push_back(k + "=" + v);
    argv.push_back(testsupport::AgentBinary());
    argv.push_back("status");
    return testsupport::RunCapture(argv);
  }

  // Neither answer may carry a secret, not even masked.
  void expectNoSecret(const std::vector<std::string>& secrets) {
    std::string page = get("/status").second;
    std::string json = get("/status.json").second;
    std::string cli = statusCommand().out;
    for (const std::string& text : {page, json, cli}) {
      for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos);
      EXPECT_EQ(text.find("******"), std::string::npos);
    }
  }

  TempDir root_;
  testsupport::StandIns standIns_;
  int webPort_ = testsupport::FreePort();
  int yqPort_ = testsupport::FreePort();
};

// No settings at all, and the launch port taken by someone else: the two other listeners answer,
// the taken one says why it failed, and nothing has been registered, reported or connected.
TEST_F(StatusAgentTest, FreshAgentWithoutSettings) {
  int taken = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // beside FreePort's own hold on the port
  setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int launchPort = testsupport::FreePort();
  addr.sin_port = htons(static_cast<uint16_t>(launchPort));
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  writeConfig("", launchPort);
  auto agent = startAgent();

  Json doc = waitStatus([](const Json& d) {
    return d["listeners"].size() == 3 && !d["maintenance"]["lastpass"].is_null();
  });
  close(taken);
  ASSERT_TRUE(doc.is_object()) << agent->Stderr();

  const Json& a = doc["agent"];
  EXPECT_FALSE(a["version"].get<std::string>().empty());
  EXPECT_FALSE(a["started"].is_null());
  EXPECT_EQ(a["root"], root_.path());
  std::string logfile = a["logfile"];
  EXPECT_EQ(logfile.rfind(root_ / "logs/log_", 0), 0u) << logfile;
  EXPECT_TRUE(std::filesystem::exists(logfile)) << logfile;
  // The process that answers is the one the record names, running as the user it names.
  const Json& worker = a["worker"];
  ASSERT_TRUE(worker["pid"].is_number_integer()) << doc.dump();
  EXPECT_EQ(worker["user"], processUser(worker["pid"].get<long long>())) << doc.dump();
  EXPECT_EQ(worker["restarts"], 0);

  const Json* web = listener(doc, "webconsole");
  const Json* video = listener(doc, "videobridge");
  const Json* launch = listener(doc, "launch");
  ASSERT_TRUE(web && video && launch) << doc.dump();
  EXPECT_EQ((*web)["port"], webPort_);
  EXPECT_EQ((*web)["state"], "listening");
  EXPECT_GE((*web)["requests"].get<int>(), 1);  // this very request
  EXPECT_EQ((*video)["port"], yqPort_);
  EXPECT_EQ((*video)["state"], "listening");
  EXPECT_EQ((*launch)["port"], launchPort);
  EXPECT_EQ((*launch)["state"], "failed");
  EXPECT_NE((*launch)["error"].get<std::string>().find("bind"), std::string::npos) << doc.dump();

  EXPECT_EQ(doc["registration"],
            Json({{"configured", false}, {"time", nullptr}, {"outcome", nullptr}}));
  EXPECT_EQ(doc["broker"]["state"], "off");
  EXPECT_EQ(doc["broker"]["reason"], "no broker host, user name or password");
  EXPECT_EQ(doc["broker"]["reconnections"], 0);
  EXPECT_TRUE(doc["report"]["time"].is_null());  // no UploadUrl: nothing is sent
  EXPECT_TRUE(doc["maintenance"]["platformhost"].is_null());
  // No updatekey: updates are not signature-checked, and nothing has been checked.
  EXPECT_EQ(doc["maintenance"]["signature"],
            Json({{"keyset", false}, {"time", nullptr}, {"outcome", nullptr}}));
  EXPECT_EQ(doc["client"], Json({{"installed", false}, {"version", nullptr}}));
  EXPECT_EQ(doc["config"]["path"], root_ / "config.json");
  EXPECT_EQ(doc["config"]["outcome"], "ok");
  EXPECT_FALSE(doc["config"]["time"].is_null());

  auto [code, page] = get("/status");
  EXPECT_EQ(code, 200);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"port\">" + std::to_string(webPort_) + "</td>"),
            std::string::npos);
  // The page says in Chinese what the JSON and the command line keep as recorded.
  EXPECT_NE(page.find("<td class=\"state\" id=\"broker\">未启用</td>"), std::string::npos);
  EXPECT_NE(page.find("未配置服务器地址、用户名或密码"), std::string::npos);
  EXPECT_NE(page.find("客户端更新不做签名校验"), std::string::npos);
  EXPECT_NE(page.find("<td id=\"workeruser\">" + worker["user"].get<std::string>() + "</td>"),
            std::string::npos);

  // The settings pages link to it.
  EXPECT_NE(
      get("/check", testsupport::AdminHeaders()).second.find("<a href=\"/status\">运行状态</a>"),
      std::string::npos);

  testsupport::Captured cli = statusCommand();
  EXPECT_EQ(cli.status, 0) << cli.out;
  // Names are padded to one column.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(cli.out, m, std::regex("\n(broker\\.state +)off\n"))) << cli.out;
  size_t column = m[1].length();
  for (std::string line : {"listeners.webconsole", "listeners.launch", "registration.configured"}) {
    std::regex head("\n" + std::regex_replace(line, std::regex("\\."), "\\.") + " +");
    ASSERT_TRUE(std::regex_search(cli.out, m, head)) << line << "\n" << cli.out;
    EXPECT_EQ(m[0].length() - 1, column) << line;
  }
  EXPECT_NE(cli.out.find(" " + std::to_string(webPort_) + " listening, "), std::string::npos)
      << cli.out;
  EXPECT_NE(cli.out.find(" no\n"), std::string::npos) << cli.out;
  EXPECT_TRUE(std::regex_search(cli.out, std::regex("\nmaintenance\\.signature\\.keyset +no\n")))
      << cli.out;
  EXPECT_TRUE(std::regex_search(cli.out, std::regex("\nagent\\.worker\\.restarts +0\n")))
      << cli.out;
  // A look is not a start: nothing logged, no file written by the command itself.
  EXPECT_EQ(cli.out.find("程序启动"), std::string::npos) << cli.out;
}

// A secret of the wrong type in config.json: the agent runs with the default for it, says so once
// in the log, however often pages reload the file, and the status names the file and the key. The
// value shows nowhere.
TEST_F(StatusAgentTest, ConfigProblemIsWarnedOnceAndShown) {
  writeConfig(R"(,"RM":{"rpassword":918273645})");
  auto agent = startAgent();
  Json doc = waitStatus([](const Json& d) { return d["listeners"].size() == 3; });
  ASSERT_TRUE(doc.is_object()) << agent->Stderr();
  EXPECT_EQ(doc["config"]["path"], root_ / "config.json");
  std::string outcome = doc["config"]["outcome"];
  EXPECT_EQ(outcome.rfind("error: ", 0), 0u) << outcome;
  EXPECT_NE(outcome.find("rpassword"), std::string::npos) << outcome;
  EXPECT_FALSE(doc["config"]["time"].is_null());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("/check", testsupport::AdminHeaders()).first, 200);
  std::string err = agent->Stderr();
  size_t first = err.find("WARNING - 配置文件 " + (root_ / "config.json") + " 有误");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("WARNING - 配置文件", first + 1), std::string::npos) << err;
  EXPECT_EQ(err.find("918273645"), std::string::npos);
  std::string page = get("/status").second;
  EXPECT_NE(page.find("<td id=\"config\">有误，出错的设置使用默认值："), std::string::npos) << page;
  expectNoSecret({"918273645", kTokenKey});
}

// Registered with broker credentials, connected, a command received; the connection cut as a
// killed broker would and the channel refused for a while: "reconnecting" with the error, then
// "connected" again with the count up. No secret shows anywhere on the way.
TEST_F(StatusAgentTest, RegisteredConnectedAndReconnected) {
  int brokerPort = amqptest::BrokerPort();
  if (brokerPort == 0) GTEST_SKIP() << "no test broker (ORIQ_TEST_AMQP_PORT unset)";
  amqptest::TcpProxy proxy(brokerPort);
  std::string p = std::to_string(proxy.port());
  amqptest::FakePlatform platform(
      {{200, amqptest::answer("127.0.0.1", "\"" + p + "\"", "guest", "guest")}});
  writeConfig(",\"registerurl\":\"" + platform.url() + "\"");
  std::string queue = "mqtt-subscription-" + util::GetMacAddress() + "qos1";
  auto agent = startAgent();

  Json doc = waitStatus([](const Json& d) { return d["broker"]["state"] == "connected"; });
  ASSERT_EQ(doc["broker"]["state"], "connected") << doc.dump() << agent->Stderr();
  EXPECT_EQ(doc["registration"]["configured"], true);
  EXPECT_EQ(doc["registration"]["outcome"], "registered");
  EXPECT_FALSE(doc["registration"]["time"].is_null());
  EXPECT_EQ(doc["broker"]["address"], "127.0.0.1:" + p);
  EXPECT_EQ(doc["broker"]["queues"], Json::array({queue}));
  EXPECT_FALSE(doc["broker"]["connectedsince"].is_null());
  EXPECT_EQ(doc["broker"]["reconnections"], 0);

  amqptest::Publish(brokerPort, queue, R"({"status":"1"})");
  doc = waitStatus([](const Json& d) { return !d["broker"]["lastcommand"]["body"].is_null(); });
  EXPECT_EQ(doc["broker"]["lastcommand"]["body"], R"({"status":"1"})");
  std::cout << "connected agent's /status.json: " << doc.dump() << "\n";
  expectNoSecret({kTokenKey, "guest", "tid@"});

  proxy.SetRefuseChannels(true);
  proxy.DropAll();
  doc = waitStatus([](const Json& d) {
    return d["broker"]["state"] == "reconnecting" && !d["broker"]["lasterror"]["text"].is_null();
  });
  EXPECT_EQ(doc["broker"]["state"], "reconnecting") << doc.dump();
  EXPECT_TRUE(doc["broker"]["connectedsince"].is_null());

  proxy.SetRefuseChannels(false);
  doc = waitStatus([](const Json& d) { return d["broker"]["state"] == "connected"; });
  EXPECT_EQ(doc["broker"]["state"], "connected") << doc.dump() << agent->Stderr();
  EXPECT_EQ(doc["broker"]["reconnections"], 1);
  EXPECT_EQ(doc["broker"]["queues"], Json::array({queue}));
  expectNoSecret({kTokenKey, "guest", "tid@"});
}

// A platform that reports an update and then refuses the package; the log upload has nothing to
// do and the status report is answered. The maintenance facts say so, with the host in use.
TEST_F(StatusAgentTest, MaintenancePassWithARefusedUpdate) {
  // Loopback is never a trusted platform: the platform lives on a test address.
  std::string address = testsupport::TestPlatformAddress();
  if (address.empty()) GTEST_SKIP() << "a test address cannot be added to lo here";
  testsupport::FakeServer platform;
  platform.Post("/getCurrentStatus",
                [](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
                  res.SetContent("{}", "application/json");
                });
  platform.Post("/rest/videoMonitor/getUploadFileInfo",
                [](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
                  res.SetContent(R"({"custom":{"code":0}})", "application/json");
                });
  ASSERT_TRUE(platform.StartOn(address));
  int port = platform.port();
  std::string base = "http://" + address + ":" + std::to_string(port);
  platform.Post("/rest/videomeeting/IsUpdate",
                [base](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
                  res.SetContent(R"({"custom":{"url":")" + base +
                                     R"(/pkg.zip","attachsize":"1024"},"status":{"code":1}})",
                                 "application/json");
                });
  platform.Get("/pkg.zip", [](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    res.status = 404;
    res.SetContent("gone", "text/plain");
  });

  std::string app = root_ / "client/usr/lib/oriqwebclient-meeting/resources/app";
  testsupport::MakeDirs(app);
  testsupport::WriteFile(app + "/package.json", R"({"name":"meet","version":"3.2.1"})");
  testsupport::MakeDirs(root_ / "client/usr/bin");
  testsupport::WriteFile(root_ / "client/usr/bin/oriqwebclient-meeting", "", 0755);
  testsupport::WriteFile(root_ / "updateurl.txt", base + "?room=7");
  writeConfig(",\"uploadurl\":\"" + base + "\"");
  auto agent = startAgent();

  Json doc = waitStatus(
      [](const Json& d) { return !d["maintenance"]["update"]["outcome"].is_null(); }, seconds(60));
  platform.Stop();
  ASSERT_TRUE(doc.is_object()) << agent->Stderr();

  const Json& m = doc["maintenance"];
  EXPECT_EQ(m["update"]["outcome"], "服务器返回错误状态: 404 Not Found") << doc.dump();
  EXPECT_NE(agent->Stdout().find(m["update"]["outcome"].get<std::string>()), std::string::npos);
  EXPECT_EQ(m["logupload"]["outcome"], "nothing requested");
  EXPECT_EQ(m["logupload"]["files"], 0);
  EXPECT_EQ(m["platformhost"], address + ":" + std::to_string(port));
  EXPECT_EQ(m["logupload"]["user"], "root");
  // The platform is trusted through uploadurl.
  EXPECT_EQ(m["trusted"], true);
  EXPECT_LT(m["lastpass"].get<std::string>(), m["nextpass"].get<std::string>());
  EXPECT_EQ(doc["report"]["httpstatus"], 200);
  EXPECT_TRUE(doc["report"]["error"].is_null());
  EXPECT_EQ(doc["client"], Json({{"installed", true}, {"version", "3.2.1"}}));
  EXPECT_EQ(doc["broker"]["state"], "off");
}

TEST_F(StatusAgentTest, StatusCommandWithoutARunningAgent) {
  writeConfig("");
  testsupport::Captured cli = statusCommand();
  EXPECT_EQ(cli.status, 3) << cli.out;
  EXPECT_NE(cli.out.find("oriqsteward is not running: nothing answered at http://127.0.0.1:" +
                         std::to_string(webPort_) + "/status.json"),
            std::string::npos)
      << cli.out;
  EXPECT_FALSE(std::filesystem::exists(root_ / "logs")) << "the command wrote a log";
}

}  // namespace
