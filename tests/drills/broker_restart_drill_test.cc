// Drill: the broker is killed with SIGKILL and started again ten times while shutdown commands are
// being published to the computer's queue.
//
// Two kinds of command are published. Settled ones go out while the agent's consumer is attached
// and are all handled before the next kill: each of them must be handled exactly once. In-flight
// ones are published up to the moment of the kill: the queue is not durable and deliveries are
// acknowledged on delivery, so the broker may take some of them down with it, but none may ever
// be handled twice. After the last restart the agent still answers and holds no more memory.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "amqp_support.h"
#include "broker_drill.h"
#include "support/support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kKills = 10;
constexpr int kSettledPerRound = 3;
constexpr const char* kReceived = "INFO - MQ Received a message: ";

std::string command(int seq) { return R"({"status":"0","seq":)" + std::to_string(seq) + "}"; }

// How often each command was handled, by its sequence number, from the agent's log lines.
std::map<int, int> handled(const std::string& log) {
  std::map<int, int> seen;
  const std::string head = std::string(kReceived) + R"({"status":"0","seq":)";
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    ++seen[std::atoi(log.c_str() + at + head.size())];
  }
  return seen;
}

// Publishes numbered commands one after the other until stopped. Every number tried counts: a
// publish that failed on the way out may still have been routed before the broker died.
class Publisher {
 public:
  Publisher(int port, std::string queue, std::atomic<int>* seq)
      : port_(port), queue_(std::move(queue)), seq_(seq), thread_([this] { run(); }) {}
  ~Publisher() { Stop(); }

  // The numbers tried.
  std::vector<int> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return tried_;
  }

 private:
  void run() {
    while (!stop_) {
      int n = ++*seq_;
      tried_.push_back(n);
      try {
        amqptest::Publish(port_, queue_, command(n));
      } catch (const std::exception&) {
        // The broker is gone or going.
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  int port_;
  std::string queue_;
  std::atomic<int>* seq_;
  std::atomic<bool> stop_{false};
  std::vector<int> tried_;  // publishing thread only, until joined
  std::thread thread_;      // last: starts once the members it uses exist
};

using BrokerRestartDrill = drills::BrokerDrill;

TEST_F(BrokerRestartDrill, CommandsPublishedWhileConnectedAreHandledExactlyOnceAcrossTenKills) {
  amqptest::PrivateBroker& broker = this->broker();
  const int port = port_;
  const std::string& queue = queue_;
  drills::DrillAgent& agent = this->agent();

  auto consumers = [&] {
    try {
      return amqptest::ConsumerCount(port, queue);
    } catch (const std::exception&) {
      return -1;
    }
  };
  std::atomic<int> seq{0};
  std::vector<int> settled;
  std::vector<int> inFlight;
  // Publishes while the consumer is attached, then waits until every settled command was handled.
  auto publishSettled = [&](int round) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return consumers() >= 1; }, seconds(60)))
        << "round " << round << ": the agent's consumer is not attached\n"
        << agent.StderrTail();
    EXPECT_EQ(consumers(), 1) << "round " << round;
    for (int i = 0; i < kSettledPerRound; ++i) {
      int n = ++seq;
      amqptest::Publish(port, queue, command(n));
      settled.push_back(n);
    }
    bool done = testsupport::WaitFor(
        [&] {
          std::map<int, int> seen = handled(agent.Stderr());
          for (int n : settled) {
            if (seen[n] < 1) return false;
          }
          return true;
        },
        seconds(30));
    ASSERT_TRUE(done) << "round " << round << ": settled commands not handled\n"
                      << agent.StderrTail();
  };

  publishSettled(0);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const long idleRss = agent.RssKiB();

  for (int round = 1; round <= kKills; ++round) {
    {
      // Some commands go out while the broker is up, and some more as it dies.
      const int from = seq.load();
      Publisher publisher(port, queue, &seq);
      EXPECT_TRUE(testsupport::WaitFor([&] { return seq.load() >= from + 20; }));
      ASSERT_TRUE(broker.kill().ok()) << "round " << round;
      const int killedAt = seq.load();
      EXPECT_TRUE(testsupport::WaitFor([&] { return seq.load() >= killedAt + 10; }));
      std::vector<int> tried = publisher.Stop();
      inFlight.insert(inFlight.end(), tried.begin(), tried.end());
    }
    ASSERT_TRUE(testsupport::WaitFor(
        [&] { return drills::Count(agent.Stderr(), "Connection closed, retrying...") >= round; },
        seconds(30)))
        << "round " << round << ": the lost connection went unnoticed\n"
        << agent.StderrTail();
    ASSERT_TRUE(broker.resume().ok()) << "round " << round;
    publishSettled(round);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
  }

  // Every handled command was run once: the log, the recorded sudo calls and the console agree.
  const size_t total = settled.size() + inFlight.size();
  std::map<int, int> seen;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        seen = handled(agent.Stderr());
        int lines = 0;
        for (const auto& [n, count] : seen) lines += count;
        return drills::Count(agent.Stdout(), "Shutdown command executed.\n") == lines;
      },
      seconds(30)));
  for (int n : settled) EXPECT_EQ(seen[n], 1) << "settled command " << n;
  for (int n : inFlight) EXPECT_LE(seen[n], 1) << "in-flight command " << n;
  int lines = 0;
  for (const auto& [n, count] : seen) {
    EXPECT_GE(n, 1) << "a command nobody published";
    EXPECT_LE(n, seq.load()) << "a command nobody published";
    lines += count;
  }
  std::printf("[  DRILL   ] %zu settled commands, %zu published around the kills, %d handled\n",
              settled.size(), inFlight.size(), lines);
  std::string log = agent.Stderr();
  EXPECT_EQ(drills::Count(log, "INFO - 收到关机指令\n"), lines);
  EXPECT_EQ(static_cast<int>(agent.standIns().Calls("sudo").size()), lines);
  EXPECT_EQ(drills::Count(log, "Reconnected to RabbitMQ\n"), kKills);
  EXPECT_LE(static_cast<size_t>(lines), total);
  EXPECT_GE(static_cast<size_t>(lines), settled.size());

  agent.ExpectBackNearIdle(idleRss);
}

}  // namespace
