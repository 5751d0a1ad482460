// The broker bootstrap in-process: registration with a fake platform on 127.0.0.1, the checks on
// its answer and on the broker settings. Broker addresses handed out here lead nowhere (a port
// nothing listens on), so these tests never consume the computer's own queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amqp/session.h"
#include "amqp_support.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "support/capture.h"
#include "support/netns.h"
#include "support/support.h"
#include "util/testing.h"

namespace {

using amqptest::answer;
using amqptest::FakePlatform;
using amqptest::Reply;
using std::chrono::seconds;

class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetInstallRootForTesting(root_.path());
    util::SetTimerScaleForTesting(0.02);  // 20 s -> 400 ms, 5 s -> 100 ms
    cap_ = std::make_unique<testsupport::OutputCapture>();
  }
  void TearDown() override {
    if (worker_.joinable()) {
      session_->Stop();
      worker_.join();
    }
    cap_.reset();
    util::SetTimerScaleForTesting(std::nullopt);
    util::SetInstallRootForTesting(std::nullopt);
  }

  void writeConfig(const std::string& registerUrl, const std::string& tokenId) {
    testsupport::WriteFile(root_ / "config.json",
                           R"({"registerurl":")" + registerUrl + R"(","tokenid":")" + tokenId +
                               R"(","tokenkey":"key"})",
                           0600);
  }

  // StartMQ as the service starts it, from the configuration loaded at start-up.
  void startMQ() {
    config::LoadConfig();
    startSession();
  }

  // A session of its own on a thread of its own, as the service runs it.
  void startSession() {
    session_ = std::make_unique<amqp::Session>();
    worker_ = std::thread([this] {
      session_->StartMQ();
      ended_ = true;
    });
  }

  bool ends() {
    return testsupport::WaitFor([this] { return ended_.load(); }, seconds(20));
  }

  testsupport::TempDir root_;
  std::unique_ptr<testsupport::OutputCapture> cap_;
  std::unique_ptr<amqp::Session> session_;
  std::thread worker_;
  std::atomic<bool> ended_{false};
};

TEST_F(BootstrapTest, RetriesEmptyAnswersReloadingBeforeEachAttempt) {
  int nowhere = testsupport::FreePort();
  std::string port = std::to_string(nowhere);
  FakePlatform platform({{200, ""},
                         {200, ""},
                         {200, ""},
                         {200, answer("127.0.0.1", "\"" + port + "\"", "mquser", "pw-S3cret")}});
  // Each attempt must see the file as it is then: the token identifier changes after each one.
  platform.OnRequest([&](size_t n) { writeConfig(platform.url(), "tok" + std::to_string(n)); });
  writeConfig(platform.url(), "tok0");
  startMQ();

  ASSERT_TRUE(cap_->WaitErr("ERROR - Failed to connect to RabbitMQ: dial tcp 127.0.0.1:" + port +
                            ": connect: connection refused\n"))
      << cap_->err();
  std::vector<std::string> bodies = platform.bodies();
  ASSERT_EQ(bodies.size(), 4u);
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto token = nlohmann::json::parse(bodies[i]).at("token").get<std::string>();
    EXPECT_EQ(token.rfind("tok" + std::to_string(i) + "@", 0), 0u) << "attempt " << i;
  }
  EXPECT_TRUE(cap_->WaitErr("INFO - rabbitmq host:127.0.0.1,port:" + port +
                            ",username:mquser,pass:******\n"));

  auto cfg = config::AppConfig();
  EXPECT_EQ(cfg->RM.RServerIP, "127.0.0.1");
  EXPECT_EQ(cfg->RM.RServerPort, nowhere);
  EXPECT_EQ(cfg->RM.RUserName, "mquser");
  EXPECT_EQ(cfg->RM.RPassWord, "pw-S3cret");
  EXPECT_EQ(cfg->RM.RQueueName, "mqtt-subscription-" + cfg->Mac + "qos1");

  // The dial is retried without end, reading the settings afresh each time.
  EXPECT_TRUE(cap_->WaitErr("Failed to connect to RabbitMQ", 3));
  EXPECT_EQ(cap_->err().find("pw-S3cret"), std::string::npos);
  EXPECT_EQ(cap_->out().find("pw-S3cret"), std::string::npos);
}

struct Unusable {
  const char* name;
  Reply reply;
  std::string logged;  // the worker's one error line ("" for none)
};

void PrintTo(const Unusable& c, std::ostream* os) { *os << c.name; }

class UnusableAnswerTest : public BootstrapTest, public ::testing::WithParamInterface<Unusable> {};

TEST_P(UnusableAnswerTest, EndsTheWorker) {
  const Unusable& c = GetParam();
  FakePlatform platform({c.reply});
  writeConfig(platform.url(), "tok");
  startMQ();

  ASSERT_TRUE(ends()) << cap_->err();
  EXPECT_EQ(platform.bodies().size(), 1u);
  std::string log = cap_->err();
  EXPECT_EQ(log.find("Failed to connect"), std::string::npos) << log;
  if (c.logged.empty()) {
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(cap_->CountErr("ERROR - "), 1) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UnusableAnswerTest,
    ::testing::Values(
        Unusable{
            "PortAsJsonNumber",
            {200, answer("127.0.0.1", "5672", "u", "p")},
            "ERROR - json: cannot unmarshal number 5672 into field rabbitport of type string\n"},
        Unusable{"PortNotAnInteger",
                 {200, answer("127.0.0.1", "\"abc\"", "u", "p")},
                 "ERROR - mq端口非整型\n"},
        Unusable{"PortBeyondInt64",
                 {200, answer("127.0.0.1", "\"9223372036854775808\"", "u", "p")},
                 "ERROR - mq端口非整型\n"},
        Unusable{"StatusCodeOfWrongType",
                 {200, R"({"status":{"code":"200"}})"},
                 "ERROR - json: cannot unmarshal string into field code of type int64\n"},
        Unusable{"ServerErrorWithText", {500, "internal error"}, "ERROR - json: "},
        Unusable{"EmptyPassword", {200, answer("127.0.0.1", "\"5672\"", "u", "")}, ""},
        Unusable{"BlankHost", {200, answer(" ", "\"5672\"", "u", "p")}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The default port is dialed in a network namespace of the test's own, where nothing listens on
// it: this machine's own broker, if it runs one, is never reached.
TEST_F(BootstrapTest, PortZeroBecomes5672) {
  bool ran = testsupport::InPrivateNetwork([this] {
    testsupport::Ip({"link", "set", "lo", "up"});
    FakePlatform platform({{200, answer("127.0.0.1", "\"0\"", "u", "p")}});
    writeConfig(platform.url(), "tok");
    startMQ();

    ASSERT_TRUE(testsupport::WaitFor([] { return config::AppConfig()->RM.RServerPort == 5672; },
                                     seconds(20)))
        << cap_->err();
    EXPECT_TRUE(cap_->WaitErr("dial tcp 127.0.0.1:5672: connect: connection refused\n"))
        << cap_->err();
    EXPECT_NE(cap_->err().find("rabbitmq host:127.0.0.1,port:0,username:u,pass:******"),
              std::string::npos);
    // Stopped in the child that runs it: the parent's TearDown has no worker to join.
    session_->Stop();
    worker_.join();
  });
  if (!ran) GTEST_SKIP() << "private network namespaces are not permitted here (or no ip command)";
}

TEST_F(BootstrapTest, BlankSettingsEndTheWorkerWithoutAWord) {
  struct Settings {
    std::string registerUrl, ip, user, pass;
  } cases[] = {
      {" \t", "127.0.0.1", "u", ""},
      {"", " ", "u", "p"},
      {"", "127.0.0.1", "\t", "p"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    config::Config cfg = config::NewConfig();
    cfg.RegisterUrl = c.registerUrl;
    cfg.RM.RServerIP = c.ip;
    cfg.RM.RUserName = c.user;
    cfg.RM.RPassWord = c.pass;
    cfg.RM.RQueueName = "untouched";
    config::SetAppConfigForTesting(cfg);
    ended_ = false;
    startSession();
    ASSERT_TRUE(ends());
    worker_.join();
    EXPECT_EQ(config::AppConfig()->RM.RQueueName, "untouched");
  }
  EXPECT_EQ(cap_->err(), "");
}

}  // namespace
