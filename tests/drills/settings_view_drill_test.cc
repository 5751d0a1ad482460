// Drill: the agent learns its broker at registration (config.json names none), a settings page is
// viewed, and the broker connection is then cut. Viewing the page reloads config.json, whose broker
// fields are empty; the agent must still dial the broker it learned, reconnect, and carry out a
// shutdown command sent afterwards exactly once. What the console reports about the broker names
// the learned address throughout.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "amqp_support.h"
#include "drill_support.h"
#include "support/admin_account.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/support.h"
#include "util/json.h"

namespace {

using std::chrono::seconds;
using Json = nlohmann::json;

// One answer of the agent's web console; status -1 when nothing answered.
std::pair<int, std::string> consoleGet(int port, const std::string& path,
                                       const testsupport::Headers& headers = {}) {
  testsupport::HttpClient cli(port);
  cli.SetTimeout(seconds(10));
  auto res = cli.Get(path, headers);
  if (!res) return {-1, ""};
  return {res->status, res->body};
}

// The broker part of /status.json, or null when the console does not answer with a document.
Json brokerStatus(int webPort) {
  auto [code, body] = consoleGet(webPort, "/status.json");
  Json doc = code == 200 ? Json::parse(body, nullptr, false) : Json();
  return doc.is_object() ? doc["broker"] : Json();
}

TEST(SettingsViewDrill, BrokerLearnedAtRegistrationOutlivesASettingsPageAndAReconnect) {
  if (amqptest::BrokerPort() == 0) GTEST_SKIP() << "no test broker (ORIQ_TEST_AMQP_PORT unset)";
  // Loopback is never a trusted platform: the platform lives on a test address.
  std::string address = testsupport::TestPlatformAddress();
  if (address.empty()) GTEST_SKIP() << "a test address cannot be added to lo here";

  // A broker of the drill's own, so stopping it disturbs no other test.
  amqptest::PrivateBroker broker;
  const int brokerPort = broker.port();
  const std::string learned = "127.0.0.1:" + std::to_string(brokerPort);
  const std::string queue = drills::ComputerQueue();

  std::atomic<int> registrations{0};
  testsupport::FakeServer platform;
  platform.Post(
      "/registerdevice", [&](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
        ++registrations;
        res.SetContent(amqptest::answer("127.0.0.1", "\"" + std::to_string(brokerPort) + "\"",
                                        "guest", "guest"),
                       "application/json");
      });
  ASSERT_TRUE(platform.StartOn(address));

  // The broker only as the platform names it: config.json has no broker settings at all.
  testsupport::TempDir root;
  drills::DrillAgent agent(root.path(), R"("registerurl":")" + platform.Url() +
                                            R"(","tokenid":"tid","tokenkey":"tkey")");
  agent.Start();
  const int web = agent.webPort();
  auto consumers = [&] {
    try {
      return amqptest::ConsumerCount(brokerPort, queue);
    } catch (const std::exception&) {
      return -1;
    }
  };

  // Registered and connected.
  ASSERT_TRUE(testsupport::WaitFor([&] { return consumers() == 1; }, seconds(60)))
      << "the agent's consumer never attached\n"
      << agent.StderrTail();
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return brokerStatus(web)["state"] == "connected"; }, seconds(30)));
  EXPECT_EQ(brokerStatus(web)["address"], learned);
  EXPECT_EQ(registrations.load(), 1);
  const long idleRss = agent.RssKiB();

  // An administrator views the settings: config.json is read again, with its empty broker fields.
  auto [code, page] = consoleGet(web, "/config", testsupport::AdminHeaders());
  ASSERT_EQ(code, 200) << page;
  Json after = brokerStatus(web);
  EXPECT_EQ(after["state"], "connected") << after.dump();
  EXPECT_EQ(after["address"], learned) << after.dump();
  std::string statusPage = consoleGet(web, "/status").second;
  EXPECT_NE(statusPage.find(learned), std::string::npos) << statusPage;

  // The broker goes away cleanly. Every dial while it is away is to the learned address.
  ASSERT_TRUE(broker.stop().ok());
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return drills::Count(agent.Stderr(), "Connection closed, retrying...") >= 1; },
      seconds(30)))
      << "the lost connection went unnoticed\n"
      << agent.StderrTail();
  Json away;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        away = brokerStatus(web);
        return away.is_object() && !away["lasterror"]["text"].is_null();
      },
      seconds(30)))
      << "no dial failed while the broker was away\n"
      << agent.StderrTail();
  EXPECT_EQ(away["address"], learned) << away.dump();

  // Back: the agent reconnects to it and consumes again.
  ASSERT_TRUE(broker.resume().ok());
  ASSERT_TRUE(testsupport::WaitFor([&] { return consumers() == 1; }, seconds(60)))
      << "the agent did not reconnect to the learned broker\n"
      << agent.StderrTail();
  Json back = brokerStatus(web);
  EXPECT_EQ(back["state"], "connected") << back.dump();
  EXPECT_EQ(back["address"], learned) << back.dump();
  EXPECT_EQ(back["reconnections"], 1) << back.dump();
  EXPECT_EQ(drills::Count(agent.Stderr(), "Reconnected to RabbitMQ\n"), 1);

  // The remote shutdown still works, once.
  amqptest::Publish(brokerPort, queue, R"({"status":"0"})");
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return drills::Count(agent.Stdout(), "Shutdown command executed.\n") >= 1; },
      seconds(30)))
      << "the shutdown command was not carried out\n"
      << agent.StderrTail();
  EXPECT_EQ(agent.standIns().Calls("sudo"), std::vector<std::string>{"[shutdown][-h][now]"});
  EXPECT_EQ(drills::Count(agent.Stderr(), "INFO - 收到关机指令\n"), 1);
  EXPECT_EQ(registrations.load(), 1) << "registered again instead of keeping what it learned";

  agent.ExpectBackNearIdle(idleRss);
}

}  // namespace
