// The remote command channel of the real agent binary: registration, the computer's own queue, a
// broker that goes away and comes back, and one that is never there. The agent runs with a
// recording sudo first on PATH, so a shutdown command only leaves a line in a file.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>

#include "amqp_support.h"
#include "support/support.h"
#include "util/mac.h"

namespace {

using std::chrono::seconds;
using testsupport::Agent;
using testsupport::TempDir;

constexpr const char* kShutdown = R"({"status":"0"})";
const std::vector<std::string> kOneShutdown = {"[shutdown][-h][now]"};

class AgentBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { standIns_.Add("sudo"); }

  // config.json of the agent's installation root; listeners on free loopback ports.
  void writeConfig(const std::string& registerUrl, const std::string& rm) {
    std::string json = "{\"serverport\":" + std::to_string(testsupport::FreePort()) +
                       ",\"yqport\":" + std::to_string(testsupport::FreePort()) +
                       ",\"webport\":" + std::to_string(testsupport::FreePort()) +
                       ",\"registerurl\":\"" + registerUrl +
                       "\",\"tokenid\":\"tid\",\"tokenkey\":\"tkey\",\"RM\":" + rm + "}";
    testsupport::WriteFile(root_ / "config.json", json, 0600);
  }

  std::string rm(int port, const std::string& pass) {
    return "{\"rserverip\":\"127.0.0.1\",\"rserverport\":" + std::to_string(port) +
           ",\"rusername\":\"guest\",\"rpassword\":\"" + pass + "\",\"rqueuename\":\"x;y\"}";
  }

  std::unique_ptr<Agent> startAgent() {
    std::map<std::string, std::string> env =
        testsupport::SandboxedAgentEnv(root_.path(), standIns_);
    // 20 s -> 400 ms, 10 s -> 200 ms, 5 s -> 100 ms; the heartbeat stays at its floor.
    env["ORIQSTEWARD_TEST_TIMER_SCALE"] = "0.02";
    return std::make_unique<Agent>(std::vector<std::string>{}, std::move(env));
  }

  static std::string computerQueue() {
    return "mqtt-subscription-" + util::GetMacAddress() + "qos1";
  }

  TempDir root_;
  testsupport::StandIns standIns_;
};

// The road of a remote shutdown: register, receive the broker credentials, consume the queue
// named after the MAC address, run the shutdown command for {"status":"0"} exactly once.
TEST_F(AgentBrokerTest, RegistersConsumesItsQueueAndShutsDownOnce) {
  int port = amqptest::BrokerPort();
  if (port == 0) GTEST_SKIP() << "no test broker (ORIQ_TEST_AMQP_PORT unset)";
  std::string p = std::to_string(port);
  amqptest::FakePlatform platform(
      {{200, amqptest::answer("127.0.0.1", "\"" + p + "\"", "guest", "guest")}});
  writeConfig(platform.url(), rm(1, "from-file"));
  std::string queue = computerQueue();
  amqptest::DeclareQueue(port, queue);
  amqptest::Publish(port, queue, kShutdown);

  auto agent = startAgent();
  ASSERT_TRUE(agent->WaitStdout("Shutdown command executed.\n", seconds(60))) << agent->Stderr();
  amqptest::Publish(port, queue, R"({"status":"1"})");
  ASSERT_TRUE(agent->WaitStderr(R"(INFO - MQ Received a message: {"status":"1"})"))
      << agent->Stderr();

  EXPECT_EQ(standIns_.Calls("sudo"), kOneShutdown);
  std::string log = agent->Stderr();
  EXPECT_NE(log.find("INFO - rabbitmq host:127.0.0.1,port:" + p + ",username:guest,pass:******\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("INFO - amqp链接成功:amqp://guest:******@127.0.0.1:" + p + "/\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO - 队列名称：" + queue + "\n"), std::string::npos);
  EXPECT_NE(log.find(std::string("INFO - MQ Received a message: ") + kShutdown + "\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO - 收到关机指令\n"), std::string::npos);
  EXPECT_EQ(platform.bodies().size(), 1u);
}

TEST_F(AgentBrokerTest, ReconnectsAfterTheBrokerRestarts) {
  if (amqptest::BrokerPort() == 0) GTEST_SKIP() << "no test broker (ORIQ_TEST_AMQP_PORT unset)";
  amqptest::PrivateBroker broker;
  writeConfig("", rm(broker.port(), "guest"));
  auto agent = startAgent();
  ASSERT_TRUE(agent->WaitStderr("INFO - 队列名称：" + computerQueue() + "\n", seconds(30)))
      << agent->Stderr();

  ASSERT_TRUE(broker.stop().ok());
  ASSERT_TRUE(agent->WaitStderr("Connection closed, retrying...\n", seconds(30)))
      << agent->Stderr();
  // While the broker is away the dial is retried.
  ASSERT_TRUE(
      agent->WaitStderr("ERROR - Failed to connect to RabbitMQ: dial tcp 127.0.0.1:", seconds(30)))
      << agent->Stderr();
  ASSERT_TRUE(broker.resume().ok());
  ASSERT_TRUE(agent->WaitStderr("Reconnected to RabbitMQ\n", seconds(60))) << agent->Stderr();

  // The consumers of the new connection are in place once the reconnection is reported.
  amqptest::Publish(broker.port(), computerQueue(), kShutdown);
  ASSERT_TRUE(agent->WaitStdout("Shutdown command executed.\n", seconds(30))) << agent->Stderr();
  EXPECT_EQ(standIns_.Calls("sudo"), kOneShutdown);
}

TEST_F(AgentBrokerTest, KeepsDialingAnUnreachableBrokerWithoutShowingThePassword) {
  int nowhere = testsupport::FreePort();
  writeConfig("", rm(nowhere, "pw-S3cret-X"));
  auto agent = startAgent();
  std::string line =
      "ERROR - Failed to connect to RabbitMQ: dial tcp 127.0.0.1:" + std::to_string(nowhere) +
      ": connect: connection refused\n";
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        std::string log = agent->Stderr();
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n >= 3;
      },
      seconds(30)))
      << agent->Stderr();
  std::string log = agent->Stderr();
  EXPECT_EQ(log.find("amqp链接成功"), std::string::npos);
  EXPECT_EQ(log.find("Connection closed"), std::string::npos);
  EXPECT_EQ(log.find("pw-S3cret-X"), std::string::npos);
  EXPECT_EQ(agent->Stdout().find("pw-S3cret-X"), std::string::npos);
  EXPECT_TRUE(standIns_.Calls("sudo").empty());
}

}  // namespace
