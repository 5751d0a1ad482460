// Drill: 100 000 messages flooded at the computer's queue, then one shutdown command behind them.
// The agent takes at most its prefetch at a time, so the flood waits in the broker: the agent's
// memory stays near idle throughout, and the command is still handled, exactly once, through the
// recording sudo stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "amqp_support.h"
#include "broker_drill.h"
#include "support/support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kFlood = 100000;

using BrokerFloodDrill = drills::BrokerDrill;

TEST_F(BrokerFloodDrill, HundredThousandMessagesLeaveMemoryBoundedAndTheCommandBehindIsHandled) {
  const int port = port_;
  const std::string& queue = queue_;
  drills::DrillAgent& agent = this->agent();
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return amqptest::ConsumerCount(port, queue) == 1; }, seconds(60)))
      << agent.StderrTail();
  // Warm up the paths the flood drives.
  amqptest::PublishMany(port, queue, 100,
                        [](int i) { return R"({"status":"1","n":)" + std::to_string(i) + "}"; });
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return amqptest::ReadyCount(port, queue) == 0; }, seconds(60)));
  const long idleRss = agent.RssKiB();

  std::atomic<bool> flooding{true};
  std::atomic<long> peakRss{0};
  std::thread sampler([&] {
    while (flooding.load()) {
      long rss = agent.RssKiB();
      long seen = peakRss.load();
      while (rss > seen && !peakRss.compare_exchange_weak(seen, rss)) {
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  // Ignored commands, each a little different, then the real one.
  amqptest::PublishMany(port, queue, kFlood, [](int i) {
    return R"({"status":"1","flood":)" + std::to_string(i) + "}";
  });
  amqptest::Publish(port, queue, R"({"status":"0"})");

  bool handled =
      testsupport::WaitFor([&] { return !agent.standIns().Calls("sudo").empty(); }, seconds(600));
  flooding = false;
  sampler.join();
  ASSERT_TRUE(handled) << "the command behind the flood was not handled; ready: "
                       << amqptest::ReadyCount(port, queue) << "\n"
                       << agent.StderrTail();

  std::printf("[  DRILL   ] idle RSS %ld KiB, peak during the flood %ld KiB\n", idleRss,
              peakRss.load());
  EXPECT_LE(peakRss.load(), idleRss + drills::RssSlackKiB());
  EXPECT_EQ(amqptest::ReadyCount(port, queue), 0);
  EXPECT_EQ(agent.standIns().Calls("sudo"), std::vector<std::string>{"[shutdown][-h][now]"});
  std::string log = agent.Stderr();
  EXPECT_EQ(drills::Count(log, "INFO - 收到关机指令\n"), 1);
  EXPECT_EQ(drills::Count(log, R"(INFO - MQ Received a message: {"status":"1","flood":)"), kFlood);
  agent.ExpectBackNearIdle(idleRss);
}

}  // namespace
