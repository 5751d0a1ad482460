// Helpers for the broker tests: the test broker's port, a publisher of the test's own, output
// capture, and a TCP relay that can cut, freeze or refuse the agent's broker connections.
//
//   int port = amqptest::BrokerPort();            // 0 without a test broker: GTEST_SKIP
//   amqptest::DeclareQueue(port, "q");            // messages wait in it until the agent consumes
//   amqptest::Publish(port, "q", R"({"status":"0"})");
//   amqptest::PrivateBroker broker;                // one to stop, kill and resume
//   amqptest::TcpProxy proxy(port);               // point the agent at proxy.port()
//   proxy.DropAll();                              // as if the broker had been killed
//   amqptest::FakePlatform platform({{200, amqptest::answer("127.0.0.1", "\"5672\"", "u", "p")}});
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "util/error.h"

namespace amqptest {

// The AMQP port of the test broker (ORIQ_TEST_AMQP_PORT), or 0 when there is none.
int BrokerPort();

// Declares the queue as the agent does (not durable, deleted with its last consumer) and empties
// it, so a message published now waits until the agent consumes.
void DeclareQueue(int port, const std::string& queue);

// Publishes a body to the queue through the default exchange (user guest). Returns once the broker
// has answered the connection's close, which it does only after routing the message; throws when
// the broker cannot be reached or goes away on the way.
void Publish(int port, const std::string& queue, const std::string& body);

// Publishes count bodies (body(i) for i from 0) on one connection, one after the other.
void PublishMany(int port, const std::string& queue, int count,
                 const std::function<std::string(int)>& body);

// Consumers the broker counts on the queue, or -1 when there is no such queue.
int ConsumerCount(int port, const std::string& queue);

// Messages ready in the queue (not delivered, or delivered and handed back), or -1 when there is
// no such queue. Deliveries awaiting their acknowledgement do not count.
long ReadyCount(int port, const std::string& queue);

// A broker of the test's own (scripts/broker.sh in a temporary directory), so stopping or killing
// it disturbs no other test. Starting takes several seconds; the destructor stops it.
class PrivateBroker {
 public:
  PrivateBroker();  // throws when the broker does not come up
  ~PrivateBroker();
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  int port() const { return port_; }
  // A clean shutdown (connections get connection.close).
  util::Status stop();
  // Starts it again on the same port; returns once it accepts AMQP connections.
  util::Status resume();
  // Ends the broker's Erlang VM with SIGKILL, as a crash or the OOM killer would: connections drop
  // without a word and the non-durable queues are gone. Returns once the process has ended.
  util::Status kill();

 private:
  std::string dir() const;
  std::unique_ptr<testsupport::TempDir> dir_;
  int port_ = 0;
};

// A connection of the test's own that holds an exclusive consumer on a queue, so nobody else can
// consume it while the object lives.
class ExclusiveConsumer {
 public:
  ExclusiveConsumer(int port, const std::string& queue);
  ~ExclusiveConsumer();
  ExclusiveConsumer(const ExclusiveConsumer&) = delete;
  ExclusiveConsumer& operator=(const ExclusiveConsumer&) = delete;

 private:
  void* conn_ = nullptr;
};

struct Reply {
  int status = 200;
  std::string body;
};

// The platform's registration endpoint on 127.0.0.1. Answers in the order given; the last answer
// repeats.
class FakePlatform {
 public:
  explicit FakePlatform(std::vector<Reply> replies);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // The address to put in registerurl.
  std::string url() const;
  // Request bodies received so far.
  std::vector<std::string> bodies();

  // fn runs before the n-th request (from 1) is answered, on the fake's server thread.
  void OnRequest(std::function<void(size_t)> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A registration answer; portJson is the JSON text of the port (a string normally).
std::string answer(const std::string& ip, const std::string& portJson, const std::string& user,
                   const std::string& pass);

// A TCP relay on 127.0.0.1 to a port on 127.0.0.1.
class TcpProxy {
 public:
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Closes every relayed connection at once, as a killed broker would.
  void DropAll();
  // Frozen: nothing is relayed in either direction, as with a broker that hangs.
  void SetFrozen(bool frozen);
  // Closes a connection when its client asks to open a channel (AMQP channel.open), so the
  // agent's channel cannot be opened.
  void SetRefuseChannels(bool refuse);

 private:
  struct Pair {
    int client = -1;
    int server = -1;
    std::string fromClient;  // bytes not yet relayed, cut at frame boundaries
    bool headerSeen = false;
  };
  void loop();
  void wake();
  // Relays the complete frames in p.fromClient; false when the pair was closed.
  bool relayClientFrames(Pair& p);

  int target_;
  int port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  bool frozen_ = false;
  bool refuse_ = false;
  bool drop_ = false;
  bool quit_ = false;
  std::vector<Pair> pairs_;  // loop thread only
  std::thread thread_;
};

}  // namespace amqptest
