// The listener's bounds under hostile load, over real loopback sockets: framing a parser would
// let through, a body trickled past its deadline, bodies taking the memory, and handlers that wait
// on a silent platform taking the workers (the per-peer caps: transport_peers_test.cc). Where the
// real limits would take long, the test serves with smaller ones (http::Limits).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "console_fixture.h"
#include "http/router.h"
#include "server/launch_api.h"
#include "server/listener.h"
#include "server/relay.h"
#include "server/web_console.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/fd.h"
#include "util/testing.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Connect;
using testsupport::SendAll;
using testsupport::StatusOf;

struct Outcome {
  std::string bytes;
  bool closed = false;
};

// What came back until quiet, and whether the listener closed the connection.
Outcome readOutcome(int fd, std::chrono::milliseconds quiet) {
  Outcome out;
  out.bytes = testsupport::ReadUntilQuiet(fd, quiet);
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  out.closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  return out;
}

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

constexpr const char* kFreshGet =
    "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

class LimitsTest : public consoletest::EchoListenerTest {};

TEST_F(LimitsTest, FramingIsCheckedHoweverTheBytesArrive) {
  serve(http::Limits());
  std::string bigHead = "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 90; ++i)
    bigHead += "X-F" + std::to_string(i) + ": " + std::string(820, 'v') + "\r\n";
  bigHead += "\r\n";
  std::string nearLimit =
      "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + std::string(60 << 10, 'v') +
      "\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    bool closed;
  } cases[] = {
      {"head over 64 KiB in one write", bigHead, 431, true},
      {"head just under the limit", nearLimit, 200, true},
      {"Content-Length list",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1,1\r\n\r\nab", 400, true},
      {"Content-Length list with blank",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5, 5\r\n\r\nabcde", 400, true},
      {"folded header line", "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\r\n b\r\n\r\n", 400,
       true},
      {"folded with a tab", "GET /test HTTP/1.1\r\nX-A: a\r\n\tb\r\nHost: 127.0.0.1\r\n\r\n", 400,
       true},
      {"plain body", post("/echo", "abcde"), 200, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    util::UniqueFd fd(Connect(port()));
    ASSERT_TRUE(fd.valid());
    SendAll(fd.get(), tc.bytes);
    Outcome out = readOutcome(fd.get(), std::chrono::milliseconds(300));
    EXPECT_EQ(StatusOf(out.bytes), tc.status) << out.bytes.substr(0, 200);
    EXPECT_EQ(out.closed, tc.closed);
  }
}

TEST_F(LimitsTest, ABodyMustArriveByItsDeadline) {
  http::Limits limits;
  limits.bodyDeadline = std::chrono::seconds(1);
  limits.bodyRateBytes = 500;
  limits.bodyRateExtension = std::chrono::seconds(1);
  serve(limits);

  // One byte every 200 ms never stalls the connection, but the whole is not in by its deadline.
  util::UniqueFd slow(Connect(port()));
  ASSERT_TRUE(slow.valid());
  SendAll(slow.get(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n");
  Outcome out;
  for (int i = 0; i < 40 && !out.closed; ++i) {
    // Beside it a fresh request is answered.
    if (i == 2) {
      EXPECT_EQ(StatusOf(testsupport::RawExchange(port(), kFreshGet)), 200);
    }
    if (::send(slow.get(), "y", 1, MSG_NOSIGNAL) < 0) break;
    Outcome part = readOutcome(slow.get(), std::chrono::milliseconds(200));
    out.bytes += part.bytes;
    out.closed = part.closed;
  }
  EXPECT_EQ(StatusOf(out.bytes), 408) << out.bytes;
  EXPECT_EQ(testsupport::BodyOf(out.bytes), "408 request timeout");
  EXPECT_TRUE(out.closed);

  // Bytes received extend it: 1 000 bytes at once buy 2 s more, so the rest after 1.5 s is in time.
  util::UniqueFd fast(Connect(port()));
  ASSERT_TRUE(fast.valid());
  SendAll(fast.get(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1001\r\n\r\n" +
                          std::string(1000, 'a'));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  SendAll(fast.get(), "b");
  Outcome done = readOutcome(fast.get(), std::chrono::milliseconds(500));
  EXPECT_EQ(StatusOf(done.bytes), 200) << done.bytes.substr(0, 200);
}

TEST_F(LimitsTest, BodiesShareTheListenersMemoryBudgetByTheBytesReceived) {
  http::Limits limits;
  limits.bodyMemory = 1 << 20;
  limits.bodyMemoryPerPeer = limits.bodyMemory;  // every connection here is one peer
  serve(limits);
  // A body declared as large as the whole budget holds none of it before its bytes come.
  util::UniqueFd big(Connect(port()));
  ASSERT_TRUE(big.valid());
  const size_t kBig = 1 << 20;
  // Its 100 Continue says the head was read.
  SendAll(big.get(),
          "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
          "Content-Length: " +
              std::to_string(kBig) + "\r\n\r\n");
  std::string interim;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    interim += testsupport::ReadUntilQuiet(big.get(), std::chrono::milliseconds(100));
    return interim.find("\r\n\r\n") != std::string::npos;
  }));
  ASSERT_EQ(StatusOf(interim), 100);
  EXPECT_EQ(StatusOf(testsupport::RawExchange(port(), post("/echo", std::string(300 << 10, 'b')))),
            200);
  // 800 KiB of it received hold most of the budget. Should the probe be read first, the big body
  // is the one refused, and a new one starts.
  SendAll(big.get(), std::string(800 << 10, 'a'));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    util::UniqueFd probe(Connect(port()));
    SendAll(probe.get(), post("/echo", std::string(300 << 10, 'b')));
    if (StatusOf(readOutcome(probe.get(), std::chrono::milliseconds(500)).bytes) == 503) {
      return true;
    }
    big = util::UniqueFd(Connect(port()));
    SendAll(big.get(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(kBig) + "\r\n\r\n" + std::string(800 << 10, 'a'));
    return false;
  }));
  // A chunked body that grows past what is left is refused too; a small body still passes.
  std::string chunk(256 << 10, 'c');
  char size[16];
  std::snprintf(size, sizeof size, "%zx", chunk.size());
  util::UniqueFd chunked(Connect(port()));
  SendAll(chunked.get(),
          std::string("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked"
                      "\r\n\r\n") +
              size + "\r\n" + chunk + "\r\n");
  Outcome refused = readOutcome(chunked.get(), std::chrono::milliseconds(500));
  EXPECT_EQ(StatusOf(refused.bytes), 503);
  EXPECT_EQ(testsupport::BodyOf(refused.bytes), "503 service unavailable");
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(StatusOf(testsupport::RawExchange(port(), post("/echo", "small"))), 200);
  // Done, the big body gives its share back: a 300 KiB body passes again.
  SendAll(big.get(), std::string(kBig - (800 << 10), 'a'));
  EXPECT_EQ(StatusOf(readOutcome(big.get(), std::chrono::milliseconds(1000)).bytes), 200);
  big = util::UniqueFd();
  EXPECT_EQ(StatusOf(testsupport::RawExchange(port(), post("/echo", std::string(300 << 10, 'b')))),
            200);
}

TEST_F(LimitsTest, AHundredAlmostCompleteBodiesHoldNoMoreThanTheBudget) {
  http::Limits limits;
  limits.connectionsPerPeer = 128;
  limits.bodyMemoryPerPeer = limits.bodyMemory;  // one peer sends them all
  serve(limits);
  const size_t kBody = 8 << 20;
  long before = listenertest::RssKiB();
  std::vector<util::UniqueFd> conns;
  std::string head =
      "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) +
      "\r\n\r\n";
  for (int i = 0; i < 100; ++i) {
    conns.emplace_back(Connect(port()));
    ASSERT_TRUE(conns.back().valid());
    SendAll(conns.back().get(), head);
  }
  // One after the other, each sends all but the last byte; once the budget is taken the rest are
  // answered 503 while they send (and closed, which ends their sending).
  std::string most(kBody - 1, 'x');
  for (auto& fd : conns) SendAll(fd.get(), most);
  long grown = listenertest::RssKiB() - before;
  size_t refused = 0;
  size_t held = 0;
  for (auto& fd : conns) {
    Outcome out = readOutcome(fd.get(), std::chrono::milliseconds(300));
    if (StatusOf(out.bytes) == 503) {
      ++refused;
    } else {
      EXPECT_EQ(out.bytes, "");
      ++held;
    }
  }
  // 64 MiB hold 7 bodies of 8 MiB and most of the eighth; the rest are refused.
  EXPECT_LE(held, 8u);
  EXPECT_GE(held, 7u);
  EXPECT_EQ(refused, 100u - held);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr long kSlack = 4;
#else
  constexpr long kSlack = 1;
#endif
  EXPECT_LT(grown, kSlack * 160 * 1024) << "KiB grown while 100 bodies were nearly complete";
  EXPECT_EQ(StatusOf(testsupport::RawExchange(port(), kFreshGet)), 200);
}

TEST(RelayTimeoutTest, OutOfRangeValuesAreTheLongestAllowed) {
  struct Case {
    long long configured, used;
  } cases[] = {{5, 5}, {30000, 30000}, {0, 30000}, {30001, 30000}, {-1, 30000}, {1LL << 40, 30000}};
  for (const auto& tc : cases) {
    EXPECT_EQ(server::RelayTimeoutMs(tc.configured), tc.used) << tc.configured;
  }
}

// The web console with a platform that never answers.
class WorkerClassesTest : public ::testing::Test {
 protected:
  void serve(const http::Limits& limits) {
    platform_.Post("*", [this](const testsupport::FakeRequest&, testsupport::FakeResponse&) {
      platform_.Hang(std::chrono::seconds(60));
    });
    ASSERT_TRUE(platform_.Start());
    util::SetClientPathPrefixForTesting(clientPrefix_.path());  // the client is "not installed"
    config::Config cfg = config::NewConfig();
    cfg.TransferUrl = platform_.Url();
    cfg.TransTimeout = 30000;
    config::SetAppConfigForTesting(cfg);
    auto r = server::NewListenerRouter();
    ASSERT_TRUE(server::SetUpWeb(*r).ok());
    r->SetLimits(limits);
    web_ = std::make_unique<consoletest::Served>(std::move(r));
  }
  ~WorkerClassesTest() override {
    platform_.Stop();  // the relays waiting on it end first
    web_.reset();
    util::SetClientPathPrefixForTesting(std::nullopt);
    config::SetAppConfigForTesting(config::Config());
  }
  // Relays sent, their answers not read.
  void relays(int n) {
    for (int i = 0; i < n; ++i) {
      waiting_.emplace_back(Connect(web_->port()));
      SendAll(waiting_.back().get(), post("/transfermsg", "m"));
    }
  }

  consoletest::InstallRoot root_;
  testsupport::TempDir clientPrefix_;
  testsupport::FakeServer platform_;
  std::unique_ptr<consoletest::Served> web_;
  std::vector<util::UniqueFd> waiting_;
};

TEST_F(WorkerClassesTest, RelaysToASilentPlatformLeaveLaunchesTheirWorkers) {
  http::Limits limits;
  limits.connectionsPerPeer = 128;  // 64 relays and the launch, from one address
  serve(limits);
  relays(64);
  ASSERT_TRUE(testsupport::WaitFor([&] { return platform_.RequestCount() >= 16; }));
  auto cli = web_->Client();
  cli->SetTimeout(std::chrono::seconds(10));
  auto start = Clock::now();
  auto res = cli->Post("/OpenNewClient", "", "text/plain");
  ASSERT_TRUE(res) << res.error();
  EXPECT_NE(res->body.find("custom"), std::string::npos) << res->body;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // At most the class's workers wait on the platform.
  EXPECT_EQ(platform_.RequestCount(), 16u);
}

TEST_F(WorkerClassesTest, BeyondTheQueueARelayGetsItsFailureEnvelopeAtOnce) {
  http::Limits limits;
  limits.platformWorkers = 1;
  limits.platformQueue = 0;
  serve(limits);
  relays(1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return platform_.RequestCount() == 1; }));
  auto cli = web_->Client();
  cli->SetTimeout(std::chrono::seconds(10));
  struct Case {
    const char* method;
    const char* path;
    const char* inBody;
  } cases[] = {
      {"POST", "/transfermsg", "转发请求过多"},
      {"GET", "/closeForm", "暂不支持"},
      {"POST", "/closeForm", "暂不支持"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res =
        std::string(tc.method) == "GET" ? cli->Get(tc.path) : cli->Post(tc.path, "m", "text/plain");
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(tc.inBody), std::string::npos) << res->body;
    // Through the middleware like any answer.
    EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(platform_.RequestCount(), 1u);
}

}  // namespace
