// The broker worker (StartMQ) in-process: the connection cycle, the queue consumers and the
// supervision loop, against the test broker. Queue names are unique per test, so tests may run side
// by side on one broker; a TCP relay stands between agent and broker where a test cuts, freezes or
// refuses the connection.
#include "amqp/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "amqp_support.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "support/capture.h"
#include "support/support.h"
#include "util/strings.h"
#include "util/testing.h"

namespace {

using amqptest::TcpProxy;
using std::chrono::seconds;

constexpr const char* kShutdown = R"({"status":"0"})";

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = amqptest::BrokerPort();
    if (port_ == 0) {
      GTEST_SKIP() << "no test broker (ORIQ_TEST_AMQP_PORT unset); scripts/test.sh starts one";
    }
    // 10 s reconnect wait -> 200 ms, 5 s dial wait -> 100 ms; the heartbeat stays at its floor.
    util::SetTimerScaleForTesting(0.02);
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    standIns_.Add("sudo");
    ::setenv("PATH", standIns_.Path().c_str(), 1);
    cap_ = std::make_unique<testsupport::OutputCapture>();
  }

  void TearDown() override {
    testsupport::WriteFile(standIns_.dir() + "/release", "");
    stop();
    cap_.reset();
    ::setenv("PATH", savedPath_.c_str(), 1);
    util::SetTimerScaleForTesting(std::nullopt);
  }

  // The broker settings of a computer whose MAC address is mac; StartMQ consumes queueOf(mac).
  config::Config brokerConfig(int port, const std::string& mac = "aa:bb:cc:dd:ee:ff") {
    config::Config c = config::NewConfig();
    c.Mac = mac;
    c.RM.RServerIP = "127.0.0.1";
    c.RM.RServerPort = port;
    c.RM.RUserName = "guest";
    c.RM.RPassWord = "guest";
    return c;
  }

  static std::string queueOf(const std::string& mac) { return "mqtt-subscription-" + mac + "qos1"; }

  void startMQ(config::Config cfg) {
    config::SetAppConfigForTesting(std::move(cfg));
    worker_ = std::thread([this] {
      session_.StartMQ();
      ended_ = true;
    });
  }

  // StartMQ through proxy with the computer's own queue, then the queue list a reload of the
  // configuration file would leave, which the next connection consumes: the connection is cut
  // once, and this returns when the agent has reconnected with queues.
  void startWithQueues(TcpProxy& proxy, const std::string& queues) {
    std::string mac = unique("own");
    startMQ(brokerConfig(proxy.port(), mac));
    ASSERT_TRUE(testsupport::WaitFor([&] {
      return amqptest::ConsumerCount(port_, queueOf(mac)) == 1;
    })) << cap_->err();
    config::UpdateAppConfig([&](config::Config& cfg) { cfg.RM.RQueueName = queues; });
    proxy.DropAll();
    ASSERT_TRUE(cap_->WaitErr("Reconnected to RabbitMQ\n")) << cap_->err();
  }

  void stop() {
    if (worker_.joinable()) {
      session_.Stop();
      worker_.join();
    }
  }

  // A sudo stand-in that records its call, then blocks until the test releases it. The line is
  // appended in one write: two of them run at once.
  void blockingSudo() {
    std::string dir = standIns_.dir();
    testsupport::WriteFile(standIns_.dir() + "/sudo",
                           "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                           "printf '%s\\n' \"$line\" >> '" +
                               dir + "/sudo.calls'\nwhile [ ! -e '" + dir +
                               "/release' ]; do sleep 0.05; done\n",
                           0755);
  }

  std::string unique(const std::string& name) {
    return "oriqtest." + name + "." + std::to_string(::getpid());
  }

  std::string connectedLine(int port) {
    return "INFO - amqp链接成功:amqp://guest:******@127.0.0.1:" + std::to_string(port) + "/\n";
  }

  int port_ = 0;
  std::string savedPath_;
  testsupport::StandIns standIns_;
  std::unique_ptr<testsupport::OutputCapture> cap_;
  amqp::Session session_;
  std::thread worker_;
  std::atomic<bool> ended_{false};
};

TEST_F(ConsumerTest, HandlesEachQueueInOrderAndQueuesSideBySide) {
  std::string a = unique("order.a"), c = unique("order.c");
  amqptest::DeclareQueue(port_, a);
  amqptest::DeclareQueue(port_, c);
  for (int i = 1; i <= 5; ++i) amqptest::Publish(port_, a, "a" + std::to_string(i));
  amqptest::Publish(port_, a, kShutdown);
  amqptest::Publish(port_, c, kShutdown);
  blockingSudo();

  TcpProxy proxy(port_);
  startWithQueues(proxy, a + ";" + c);

  // Both shutdown commands run at once: each stand-in blocks until released.
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return standIns_.Calls("sudo").size() == 2; }, seconds(20)))
      << "the two queues were not handled side by side";
  testsupport::WriteFile(standIns_.dir() + "/release", "");
  ASSERT_TRUE(cap_->WaitOut("Shutdown command executed.\n", 2));

  std::string log = cap_->err();
  EXPECT_NE(log.find(connectedLine(proxy.port())), std::string::npos) << log;
  size_t last = log.find("INFO - 队列名称：" + a + "\n");
  EXPECT_NE(last, std::string::npos);
  EXPECT_NE(log.find("INFO - 队列名称：" + c + "\n"), std::string::npos);
  for (int i = 1; i <= 5; ++i) {
    size_t at = log.find("INFO - MQ Received a message: a" + std::to_string(i) + "\n");
    ASSERT_NE(at, std::string::npos) << "a" << i;
    EXPECT_GT(at, last) << "a" << i << " out of order";
    last = at;
  }
  EXPECT_EQ(cap_->CountErr(std::string("INFO - MQ Received a message: ") + kShutdown + "\n"), 2);
  EXPECT_EQ(log.find("Failed to"), std::string::npos);
  EXPECT_EQ(standIns_.Calls("sudo"),
            (std::vector<std::string>{"[shutdown][-h][now]", "[shutdown][-h][now]"}));
}

// A message is acknowledged once handled, and no more than ten wait unacknowledged in the agent:
// the rest stay ready in the broker until the agent has worked through them.
TEST_F(ConsumerTest, AcknowledgesAfterHandlingWithAPrefetchOfTen) {
  std::string mac = unique("prefetch"), q = queueOf(mac);
  amqptest::DeclareQueue(port_, q);
  amqptest::Publish(port_, q, kShutdown);
  amqptest::PublishMany(port_, q, 30, [](int i) { return "n" + std::to_string(i); });
  blockingSudo();

  startMQ(brokerConfig(port_, mac));

  // The first message is being handled (sudo blocks); nine more are with the agent.
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return standIns_.Calls("sudo").size() == 1; }, seconds(20)));
  EXPECT_TRUE(testsupport::WaitFor([&] { return amqptest::ReadyCount(port_, q) == 21; }))
      << amqptest::ReadyCount(port_, q);
  EXPECT_EQ(cap_->CountErr("MQ Received a message: n"), 0);

  testsupport::WriteFile(standIns_.dir() + "/release", "");
  ASSERT_TRUE(cap_->WaitErr("INFO - MQ Received a message: n29\n"));
  EXPECT_TRUE(testsupport::WaitFor([&] { return amqptest::ReadyCount(port_, q) == 0; }));
  EXPECT_EQ(cap_->CountErr("INFO - MQ Received a message: n"), 30);
}

// A body over 64 KiB is refused with one line and never handled; a long body within the limit is
// handled and logged cut, its control characters escaped; the command behind both still runs.
TEST_F(ConsumerTest, RefusesBodiesOver64KiBAndLogsLongBodiesCut) {
  std::string mac = unique("bodies"), q = queueOf(mac);
  amqptest::DeclareQueue(port_, q);
  const std::string huge = R"({"status":"0","pad":")" + std::string(64 * 1024, 'x') + R"("})";
  const std::string longBody = "{\"status\":\"1\",\"pad\":\"\n" + std::string(2000, 'y') + "\"}";
  amqptest::Publish(port_, q, huge);
  amqptest::Publish(port_, q, longBody);
  amqptest::Publish(port_, q, kShutdown);

  startMQ(brokerConfig(port_, mac));

  ASSERT_TRUE(cap_->WaitOut("Shutdown command executed.\n"));
  std::string log = cap_->err();
  EXPECT_EQ(cap_->CountErr("ERROR - MQ消息过大，已拒收: " + std::to_string(huge.size()) +
                           " 字节，上限 65536 字节\n"),
            1)
      << log;
  const std::string cut = "INFO - MQ Received a message: {\"status\":\"1\",\"pad\":\"\\x0a" +
                          std::string(util::kLogValueBytes - 25, 'y') + "…(" +
                          std::to_string(longBody.size()) + " bytes)\n";
  EXPECT_EQ(cap_->CountErr(cut), 1) << log.substr(0, 2000);
  EXPECT_EQ(cap_->CountErr("MQ Received a message: "), 2);
  EXPECT_EQ(standIns_.Calls("sudo"), std::vector<std::string>{"[shutdown][-h][now]"});
  EXPECT_TRUE(testsupport::WaitFor([&] { return amqptest::ReadyCount(port_, q) == 0; }));
}

TEST_F(ConsumerTest, RefusedQueuesLeaveTheOthersConsuming) {
  std::string held = unique("held"), good = unique("good");
  std::string tooLong(300, 'q');
  amqptest::ExclusiveConsumer holder(port_, held);
  amqptest::DeclareQueue(port_, good);
  amqptest::Publish(port_, good, "hello");

  // The first queue takes the connection's first channel; the broker closes it on the refusal.
  TcpProxy proxy(port_);
  startWithQueues(proxy, "amq.oriqtest;" + tooLong + ";" + held + ";" + good);

  ASSERT_TRUE(cap_->WaitErr("INFO - MQ Received a message: hello\n")) << cap_->err();
  // What the connection with the list logged, after the one cut that switched to it.
  std::string log = cap_->err();
  const std::string cut = "Connection closed, retrying...\n";
  log = log.substr(log.find(cut) + cut.size());
  EXPECT_NE(log.find("ERROR - Failed to declare a queue:,amq.oriqtestserver channel error 403"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ERROR - Failed to declare a queue:," + tooLong), std::string::npos) << log;
  EXPECT_NE(log.find("ERROR - Failed to register a consumer,queuename:" + held +
                     "server channel error 403"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Connection closed"), std::string::npos);

  // The surviving queue keeps consuming.
  amqptest::Publish(port_, good, "again");
  EXPECT_TRUE(cap_->WaitErr("INFO - MQ Received a message: again\n"));
}

TEST_F(ConsumerTest, ReconnectsWithTheQueueListOfTheMoment) {
  TcpProxy proxy(port_);
  std::string mac = unique("first"), first = queueOf(mac);
  std::string a = unique("list.a"), b = unique("list.b"), c = unique("list.c");
  startMQ(brokerConfig(proxy.port(), mac));
  ASSERT_TRUE(cap_->WaitErr("INFO - 队列名称：" + first + "\n")) << cap_->err();
  // The name is logged before the queue is declared: cut the connection only once it consumes.
  ASSERT_TRUE(testsupport::WaitFor([&] { return amqptest::ConsumerCount(port_, first) == 1; }))
      << cap_->err();

  // What a reload of the configuration file would leave in the current record.
  config::UpdateAppConfig([&](config::Config& cfg) { cfg.RM.RQueueName = a + ";" + b + ";;" + c; });
  proxy.SetRefuseChannels(true);
  proxy.DropAll();  // as if the broker had been killed

  ASSERT_TRUE(cap_->WaitErr("Connection closed, retrying...\n", 2)) << cap_->err();
  proxy.SetRefuseChannels(false);
  ASSERT_TRUE(cap_->WaitErr("Reconnected to RabbitMQ\n")) << cap_->err();

  std::string log = cap_->err();
  size_t closed = log.find("Connection closed, retrying...\n");
  size_t refused = log.find("ERROR - Failed to open channel: ", closed);
  size_t retry = log.find("Failed to reconnect: ", closed);
  size_t closedAgain = log.find("Connection closed, retrying...\n", closed + 1);
  size_t reconnected = log.find("Reconnected to RabbitMQ\n");
  ASSERT_NE(refused, std::string::npos) << log;
  ASSERT_NE(retry, std::string::npos) << log;
  EXPECT_LT(refused, retry);
  EXPECT_LT(retry, closedAgain);
  EXPECT_LT(closedAgain, reconnected);
  EXPECT_NE(log.find(". Retrying after delay...\n", retry), std::string::npos);
  // The plain process log carries no logger decoration.
  EXPECT_EQ(log.find(" - Connection closed"), std::string::npos);

  // Four pieces, the third one empty, each consumed on the new connection.
  std::string since = log.substr(closedAgain);
  size_t at = 0;
  for (const std::string& name : {a, b, std::string(), c}) {
    at = since.find("INFO - 队列名称：" + name + "\n", at);
    ASSERT_NE(at, std::string::npos) << "no consumer for \"" << name << "\"";
  }
  amqptest::Publish(port_, c, "to-c");
  EXPECT_TRUE(cap_->WaitErr("INFO - MQ Received a message: to-c\n")) << cap_->err();
  EXPECT_EQ(cap_->err().find("Failed to declare"), std::string::npos);
}

TEST_F(ConsumerTest, NoticesABrokerThatGoesSilent) {
  TcpProxy proxy(port_);
  std::string mac = unique("silent"), q = queueOf(mac);
  startMQ(brokerConfig(proxy.port(), mac));
  ASSERT_TRUE(cap_->WaitErr(connectedLine(proxy.port()))) << cap_->err();

  // Idle for several heartbeat intervals: heartbeats keep the connection up.
  std::this_thread::sleep_for(seconds(5));
  ASSERT_EQ(cap_->CountErr("Connection closed"), 0) << cap_->err();

  proxy.SetFrozen(true);
  ASSERT_TRUE(cap_->WaitErr("Connection closed, retrying...\n", 1, seconds(30))) << cap_->err();
  proxy.SetFrozen(false);
  ASSERT_TRUE(cap_->WaitErr("Reconnected to RabbitMQ\n", 1, seconds(30))) << cap_->err();
  amqptest::Publish(port_, q, "after");
  EXPECT_TRUE(cap_->WaitErr("INFO - MQ Received a message: after\n")) << cap_->err();
}

TEST_F(ConsumerTest, GivesUpWhenTheFirstChannelCannotBeOpened) {
  TcpProxy proxy(port_);
  proxy.SetRefuseChannels(true);
  startMQ(brokerConfig(proxy.port()));

  ASSERT_TRUE(testsupport::WaitFor([&] { return ended_.load(); }, seconds(20))) << cap_->err();
  std::string log = cap_->err();
  EXPECT_NE(log.find("ERROR - Failed to open channel: "), std::string::npos) << log;
  EXPECT_EQ(log.find("amqp链接成功"), std::string::npos);
  EXPECT_EQ(log.find("Connection closed"), std::string::npos);
  EXPECT_EQ(proxy.Accepted(), 1);
  // The bootstrap named the queue after the computer before connecting.
  EXPECT_EQ(config::AppConfig()->RM.RQueueName, "mqtt-subscription-aa:bb:cc:dd:ee:ffqos1");
}

}  // namespace
