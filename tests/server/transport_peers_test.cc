// Who counts as one peer of a listener, and what each route's body may cost, over real loopback
// sockets: a local user is one peer whichever 127.x address it comes from, one peer holds at most
// its share of the connections and of the body memory, and slow bodies of one route leave the
// others served.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/testing.h"
#include "console_fixture.h"
#include "http/router.h"
#include "server/launch_api.h"
#include "server/listener.h"
#include "server/web_console.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/support.h"
#include "util/fd.h"
#include "util/testing.h"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testsupport::Connect;
using testsupport::SendAll;
using testsupport::StatusOf;

constexpr uid_t kOtherUser = 65534;

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

constexpr const char* kKeptGet = "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr const char* kFreshGet =
    "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// What came back on fd until the peer closed it or limit passed; closed tells which.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit, bool* closed) {
  std::string out = testsupport::ReadUntilQuiet(fd, limit);
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  *closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  return out;
}

// One whole reply on a kept connection: the head and as many body bytes as it announces.
std::string readReply(int fd) {
  std::string out;
  char buf[4096];
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t at = out.find("Content-Length: ");
      size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
      if (out.size() >= end + 4 + length) return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Sends request on a connection whose socket a child process makes as kOtherUser, and returns
// what came back until the listener closed it. Only system calls in the child.
std::string exchangeAsOtherUser(int port, const std::string& request) {
  int out[2];
  if (::pipe(out) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(2);
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      if (::write(out[1], buf, static_cast<size_t>(n)) != n) break;
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return got;
}

// The echo listener, for tests that connect as another user too.
class PeersTest : public consoletest::EchoListenerTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  }
};

TEST_F(PeersTest, ALocalUserHoldsAtMost64ConnectionsWhateverAddressesItUses) {
  serve(http::Limits());
  // 64 connections of this user, each from an address of its own, each served (so counted).
  std::vector<util::UniqueFd> held;
  for (int i = 0; i < 64; ++i) {
    std::string source = "127.0." + std::to_string(1 + i / 200) + "." + std::to_string(2 + i % 200);
    held.emplace_back(Connect(port(), "127.0.0.1", std::chrono::seconds(10), source));
    ASSERT_TRUE(held.back().valid()) << source;
    SendAll(held.back().get(), kKeptGet);
    ASSERT_EQ(StatusOf(readReply(held.back().get())), 200) << source;
  }
  // The 65th, from yet another address, is closed at once without a byte.
  util::UniqueFd extra(Connect(port(), "127.0.0.1", std::chrono::seconds(10), "127.0.3.1"));
  ASSERT_TRUE(extra.valid());
  SendAll(extra.get(), kFreshGet);
  bool closed = false;
  EXPECT_EQ(readUntilClosed(extra.get(), std::chrono::seconds(2), &closed), "");
  EXPECT_TRUE(closed);
  // Another user is a peer of its own; the user's own connections still serve.
  EXPECT_EQ(StatusOf(exchangeAsOtherUser(port(), kFreshGet)), 200);
  SendAll(held[0].get(), kKeptGet);
  EXPECT_EQ(StatusOf(readReply(held[0].get())), 200);
  // A slot given back is taken again.
  held[0] = util::UniqueFd();
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return StatusOf(testsupport::RawExchange(port(), kFreshGet)) == 200; }));
}

TEST_F(PeersTest, AnotherComputerCountsByItsAddressApartFromTheLocalUsers) {
  bool ran = testsupport::InPrivateNetwork([] {
    testsupport::AddLanAddress();
    config::SetAppConfigForTesting(config::NewConfig());
    auto r = server::NewHttpServerRouter();
    http::Limits limits;
    limits.connectionsPerPeer = 2;
    r->SetLimits(limits);
    listenertest::Served srv(std::move(r), "0.0.0.0");
    // Connecting to the namespace's own LAN address makes that address the peer.
    std::vector<util::UniqueFd> held;
    for (int i = 0; i < 2; ++i) {
      held.emplace_back(Connect(srv.port(), testsupport::kLanAddress));
      ASSERT_TRUE(held.back().valid());
      SendAll(held.back().get(), kKeptGet);
      ASSERT_EQ(StatusOf(readReply(held.back().get())), 200);
    }
    util::UniqueFd third(Connect(srv.port(), testsupport::kLanAddress));
    ASSERT_TRUE(third.valid());
    SendAll(third.get(), kFreshGet);
    bool closed = false;
    EXPECT_EQ(readUntilClosed(third.get(), std::chrono::seconds(2), &closed), "");
    EXPECT_TRUE(closed);
    // The local user beside it is a peer of its own.
    EXPECT_EQ(StatusOf(testsupport::RawExchange(srv.port(), kFreshGet)), 200);
    config::SetAppConfigForTesting(config::Config());
  });
  if (!ran) GTEST_SKIP() << "private network namespaces are not permitted here (or no ip command)";
}

TEST_F(PeersTest, OnePeerHoldsAtMostItsShareOfTheBodyMemory) {
  http::Limits limits;
  limits.bodyMemory = 1 << 20;
  limits.bodyMemoryPerPeer = 256 << 10;
  serve(limits);
  // 200 KiB received of a larger body: most of this user's share. Its next 100 KiB body goes
  // past the share, while the listener has room for it. Should that one be read first, the big
  // body is the one refused, and the big body starts again.
  util::UniqueFd big;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    big = util::UniqueFd(Connect(port()));
    SendAll(big.get(), "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 250000\r\n\r\n" +
                           std::string(200 << 10, 'a'));
    std::string probed = testsupport::RawExchange(
        port(), post("/echo", std::string(100 << 10, 'b')), std::chrono::milliseconds(500));
    bool closed = false;
    return StatusOf(probed) == 503 &&
           readUntilClosed(big.get(), std::chrono::milliseconds(0), &closed).empty();
  }));
  // Another user's is within its own share.
  EXPECT_EQ(
      StatusOf(exchangeAsOtherUser(port(),
                                   "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                   "Content-Length: 102400\r\n\r\n" +
                                       std::string(100 << 10, 'c'))),
      200);
  // The big body done, this user's share is back.
  SendAll(big.get(), std::string(250000 - (200 << 10), 'a'));
  bool closed = false;
  EXPECT_EQ(StatusOf(readUntilClosed(big.get(), std::chrono::seconds(1), &closed)), 200);
  big = util::UniqueFd();
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return StatusOf(testsupport::RawExchange(port(), post("/echo", std::string(100 << 10, 'b')),
                                             std::chrono::milliseconds(500))) == 200;
  }));
}

// The web console with its real routes; the relay's platform is never reached here.
class ConsoleBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetClientPathPrefixForTesting(clientPrefix_.path());  // the client is "not installed"
    config::Config cfg = config::NewConfig();
    cfg.TransferUrl = "http://127.0.0.1:9/rest";
    config::SetAppConfigForTesting(cfg);
    auto r = server::NewListenerRouter();
    ASSERT_TRUE(server::SetUpWeb(*r).ok());
    web_ = std::make_unique<consoletest::Served>(std::move(r));
  }
  ~ConsoleBodiesTest() override {
    web_.reset();
    util::SetClientPathPrefixForTesting(std::nullopt);
    config::SetAppConfigForTesting(config::Config());
  }
  int port() const { return web_->port(); }

  consoletest::InstallRoot root_;
  testsupport::TempDir clientPrefix_;
  std::unique_ptr<consoletest::Served> web_;
};

TEST_F(ConsoleBodiesTest, EachRouteRefusesALargerDeclaredBodyAtOnceWithAnAccessLine) {
  struct Case {
    const char* path;
    size_t declared;
    bool refused;
  } cases[] = {
      {"/OpenNewClient", (64 << 10) + 1, true},    {"/OpenJGNewClient", (64 << 10) + 1, true},
      {"/EnterEnvironment", (64 << 10) + 1, true}, {"/getVersion", (64 << 10) + 1, true},
      {"/updateConf", (256 << 10) + 1, true},      {"/transfermsg", (8 << 20) + 1, true},
      {"/nothing", (64 << 10) + 1, true},          {"/getVersion", 64 << 10, false},
      {"/updateConf", (64 << 10) + 1, false},      {"/transfermsg", (256 << 10) + 1, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.path) + " " + std::to_string(tc.declared));
    testsupport::LogCapture log;
    util::UniqueFd fd(Connect(port()));
    ASSERT_TRUE(fd.valid());
    // The head alone: a refusal comes before any byte of the body is sent.
    SendAll(fd.get(), std::string("POST ") + tc.path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(tc.declared) + "\r\n\r\n");
    bool closed = false;
    std::string got = readUntilClosed(fd.get(), std::chrono::milliseconds(500), &closed);
    if (!tc.refused) {
      EXPECT_EQ(got, "");
      EXPECT_FALSE(closed);
      continue;
    }
    EXPECT_EQ(StatusOf(got), 413) << got.substr(0, 300);
    EXPECT_EQ(testsupport::BodyOf(got), "413 request entity too large");
    EXPECT_THAT(got, HasSubstr("Access-Control-Allow-Origin: *\r\n"));
    EXPECT_TRUE(closed);
    std::vector<std::string> lines = log.Grep(std::string("| ") + tc.path);
    ASSERT_EQ(lines.size(), 1u) << log.Text();
    EXPECT_THAT(lines[0], HasSubstr("[HTTP]"));
    EXPECT_THAT(lines[0], EndsWith(std::string("| ") + tc.path));
  }
}

TEST_F(ConsoleBodiesTest, EightSlowRelayBodiesLeaveALaunchAnswered) {
  // Eight relayed messages declared at 8 MiB each, trickling in: their 100 Continue says each
  // head was read, and so counted, before the launch.
  std::vector<util::UniqueFd> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back(Connect(port()));
    ASSERT_TRUE(slow.back().valid());
    SendAll(slow.back().get(),
            "POST /transfermsg HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
            "Content-Length: 8388608\r\n\r\n");
  }
  for (auto& fd : slow) {
    std::string interim;
    ASSERT_TRUE(testsupport::WaitFor([&] {
      interim += testsupport::ReadUntilQuiet(fd.get(), std::chrono::milliseconds(50));
      return interim.find("\r\n\r\n") != std::string::npos;
    }));
    ASSERT_EQ(StatusOf(interim), 100);
  }
  // Two rounds of 300 bytes each, half a second apart, as the slow senders go.
  for (int round = 0; round < 2; ++round) {
    for (auto& fd : slow) ASSERT_TRUE(SendAll(fd.get(), std::string(300, 'm')));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  auto cli = web_->Client();
  auto res = cli->Post(
      "/OpenNewClient",
      R"({"roomid":"r","username":"u","password":"p","serverip":"http://198.18.0.9/x?clienttype=1"})",
      "application/json");
  ASSERT_TRUE(res) << res.error();
  EXPECT_NE(res->status, 503);
  EXPECT_THAT(res->body, HasSubstr("\"custom\"")) << res->body;
  // The slow bodies are still coming, none refused.
  for (auto& fd : slow) {
    ASSERT_TRUE(SendAll(fd.get(), std::string(300, 'm')));
    bool closed = false;
    EXPECT_EQ(readUntilClosed(fd.get(), std::chrono::milliseconds(50), &closed), "");
    EXPECT_FALSE(closed);
  }
}

}  // namespace
