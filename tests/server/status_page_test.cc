// The status page shows what the workers recorded in Chinese, beside its Chinese labels, while
// /status.json (and so `oriqsteward status`) keeps every value as it was recorded.
#include "server/status_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "config/config_loader.h"
#include "console_fixture.h"
#include "server/listener.h"
#include "server/web_console.h"
#include "status/agent_state.h"
#include "status/outcomes.h"
#include "status/testing.h"
#include "support/http_client.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/json.h"

namespace server {
namespace {

using util::json::Json;

class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::LoadConfig();  // no config.json: the defaults
    auto r = NewListenerRouter();
    ASSERT_TRUE(SetUpWeb(*r).ok());
    web_ = std::make_unique<consoletest::Served>(std::move(r));
    cli_ = web_->Client();
  }

  std::string page() {
    auto res = cli_->Get("/status");
    EXPECT_TRUE(res && res->status == 200);
    return res ? res->body : "";
  }
  Json document() {
    auto res = cli_->Get("/status.json");
    EXPECT_TRUE(res && res->status == 200);
    return res ? Json::parse(res->body, nullptr, false) : Json();
  }

  consoletest::InstallRoot root_;
  std::unique_ptr<consoletest::Served> web_;
  std::unique_ptr<testsupport::HttpClient> cli_;
};

TEST_F(StatusPageTest, RecordedValuesShowInChineseAndStayAsRecordedInTheJson) {
  struct Case {
    const char* name;
    std::function<void()> record;
    std::string pointer;  // where /status.json keeps the value
    std::string machine;  // the value as recorded
    std::string cell;     // what the page shows for it, with its cell's edge
  } cases[] = {
      {"no config.json", [] {}, "/config/outcome", "missing",
       "<td id=\"config\">未找到配置文件，使用默认值</td>"},
      {"broker off",
       [] {
         status::RecordBrokerStopped(status::Broker::kOff, {status::Kind::kBrokerNotConfigured});
       },
       "/broker/state", "off", "<td class=\"state\" id=\"broker\">未启用</td>"},
      {"broker off, its reason",
       [] {
         status::RecordBrokerStopped(status::Broker::kOff, {status::Kind::kBrokerNotConfigured});
       },
       "/broker/reason", "no broker host, user name or password",
       "<td>未配置服务器地址、用户名或密码</td>"},
      {"broker dialing", [] { status::RecordBrokerDialing("10.0.0.5:5672"); }, "/broker/state",
       "dialing", ">正在连接</td>"},
      {"broker connected", [] { status::RecordBrokerConnected("10.0.0.5:5672", "q1"); },
       "/broker/state", "connected", ">已连接</td>"},
      {"broker reconnecting",
       [] {
         status::RecordBrokerConnected("10.0.0.5:5672", "q1");
         status::RecordBrokerLost();
       },
       "/broker/state", "reconnecting", ">正在重连</td>"},
      {"broker ended",
       [] {
         status::RecordBrokerStopped(status::Broker::kEnded, {status::Kind::kBrokerAnswerUnusable});
       },
       "/broker/reason", "the registration answer is unusable", "<td>注册应答不可用</td>"},
      {"listening", [] { status::RecordListening("launch", 30222); }, "/listeners/0/state",
       "listening",
       "<td>客户端启动</td><td class=\"port\">30222</td><td class=\"state\">监听中</td>"},
      {"listen failed, the error as it is",
       [] { status::RecordListenFailed("videobridge", 10086, "bind: Address in use (retrying)"); },
       "/listeners/0/state", "failed",
       "<td>视频服务</td><td class=\"port\">10086</td><td class=\"state\">监听失败</td>"},
      {"registered", [] { status::RecordRegistration({status::Kind::kRegistered}); },
       "/registration/outcome", "registered", "<td id=\"registration\">已注册</td>"},
      {"registration: an empty answer",
       [] {
         status::RecordRegistration({status::Kind::kRegistrationEmptyAnswer, "502"});
       },
       "/registration/outcome", "empty answer, HTTP 502",
       "<td id=\"registration\">平台应答为空，HTTP 502</td>"},
      {"registration: an error's own text",
       [] {
         status::RecordRegistration(status::Outcome::Failed("dial 10.0.0.9: connection refused"));
       },
       "/registration/outcome", "dial 10.0.0.9: connection refused",
       "<td id=\"registration\">dial 10.0.0.9: connection refused</td>"},
      {"up to date", [] { status::RecordUpdateCheck({status::Kind::kUpToDate}); },
       "/maintenance/update/outcome", "up to date", " 已是最新版本</td>"},
      {"updated to a version",
       [] {
         status::RecordUpdateCheck({status::Kind::kUpdatedTo, "2.1.0"});
       },
       "/maintenance/update/outcome", "updated to 2.1.0", " 已更新到 2.1.0</td>"},
      {"bad signature", [] { status::RecordUpdateSignature(status::Kind::kSignatureBad); },
       "/maintenance/signature/outcome", "bad signature", " 更新包签名无效</td>"},
      {"nothing to upload", [] { status::RecordLogUpload(0, {status::Kind::kNothingRequested}); },
       "/maintenance/logupload/outcome", "nothing requested", " 平台未要求上传（0 个文件）</td>"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::ScopedOverride state(status::ResetForTesting);
    tc.record();
    Json doc = document();
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc.value(Json::json_pointer(tc.pointer), Json()), tc.machine) << doc.dump();
    std::string shown = page();
    EXPECT_NE(shown.find(tc.cell), std::string::npos) << shown;
  }
}

// The worker's facts stand in the agent's table; before the start, dashes.
TEST_F(StatusPageTest, TheWorkerShowsWithItsIdUserAndRestarts) {
  testsupport::ScopedOverride state(status::ResetForTesting);
  EXPECT_NE(page().find("<td id=\"workerpid\">—</td>"), std::string::npos);
  testsupport::ScopedEnv restarts("ORIQSTEWARD_WORKER_RESTARTS", "4");
  status::RecordStarted();
  Json worker = document()["agent"]["worker"];
  ASSERT_TRUE(worker["user"].is_string()) << worker.dump();
  EXPECT_EQ(worker["pid"], ::getpid());
  EXPECT_EQ(worker["restarts"], 4);
  std::string shown = page();
  EXPECT_NE(shown.find("<td id=\"workerpid\">" + std::to_string(::getpid()) + "</td>"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("<td id=\"workeruser\">" + worker["user"].get<std::string>() + "</td>"),
            std::string::npos);
  EXPECT_NE(shown.find("<th>工作进程重启次数</th><td id=\"workerrestarts\">4</td>"),
            std::string::npos);
}

TEST_F(StatusPageTest, AConfigProblemShowsAsSuchWithTheProblemAsItIs) {
  testsupport::WriteFile(root_ / "config.json", R"({"serverport":"31000"})", 0600);
  config::LoadConfig();
  std::string outcome = document()["config"]["outcome"];
  ASSERT_EQ(outcome.rfind("error: ", 0), 0u) << outcome;
  EXPECT_NE(page().find("<td id=\"config\">有误，出错的设置使用默认值：" +
                        outcome.substr(std::string("error: ").size()) + "</td>"),
            std::string::npos);
}

}  // namespace
}  // namespace server
