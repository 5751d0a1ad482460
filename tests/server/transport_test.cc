// The event-driven transport over real loopback sockets: the reply bytes the agent has always
// written, the limits and their answers, and drills (floods, slow and idle connections, a handler
// that waits) that each stop by themselves within seconds.
#include "http/transport.h"
#include "config/testing.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "http/router.h"
#include "server/launch_api.h"
#include "server/listener.h"
#include "server/relay.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/listener_harness.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/testing.h"

namespace {

using listenertest::Served;
using ::testing::HasSubstr;
using testsupport::Connect;
using testsupport::SendAll;
using Clock = std::chrono::steady_clock;

// The memory bounds below are for the process as built normally. Under a sanitizer, freed blocks
// sit in its quarantine and every allocation carries shadow and redzones, so the same work shows a
// few times the resident growth; the bounds still sit far below what an unbounded buffer would
// take.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kSanitizerSlack = 4;
#else
// A factor on every memory bound below: 32 MiB stays 32 MiB in a normal build and becomes 128 MiB
// under a sanitizer.
constexpr long kSanitizerSlack = 1;
#endif

// One block of four complete lines, each with its line end, so that an expected reply can be put
// together around it. The replies are compared byte for byte, uneven spacing included.
constexpr const char* kCors =
    "Access-Control-Allow-Credentials: true\r\n"
    "Access-Control-Allow-Headers: Content-Type, Content-Length, Accept-Encoding, "
    "X-CSRF-Token,user-token, User-Token,Authorization, accept, origin, Cache-Control, "
    "X-Requested-With,omtoken\r\n"
    "Access-Control-Allow-Methods: GET,POST,PUT,DELETE,OPTIONS\r\n"
    "Access-Control-Allow-Origin: *\r\n";
// With NOW in it this text is 89 bytes, while the replies declare 105: the real clock text has 19
// characters, 16 more than "NOW". The declared length is that of the body sent, not of this
// constant.
constexpr const char* kTestBody =
    R"({"custom":{"code":1,"now":"NOW","text":"success"},"status":{"code":200,"text":"success"}})";
constexpr const char* kKeepAlive = "Keep-Alive: timeout=5, max=1000\r\n";

// What came back on a connection and how reading ended. closed stays false when the peer merely
// fell silent, which is how a connection kept alive looks from here.
struct Outcome {
  std::string bytes;
  bool closed = false;
};

// Reads until the peer closes (closed) or nothing arrives for quiet.
Outcome readOutcome(int fd, std::chrono::milliseconds quiet) {
  Outcome out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The wait starts anew after each piece, so quiet bounds the silence between pieces and not
    // the time for the whole reply.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly end and a negative result a reset; both count as closed.
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(buf, static_cast<size_t>(n));
  }
}

// One connection per request. A connection that is kept alive gives no sign that its reply is
// over, so such a call always takes the full quiet time. If connecting fails, the empty Outcome
// makes the caller's comparison fail.
Outcome exchange(int port, const std::string& request,
                 std::chrono::milliseconds quiet = std::chrono::milliseconds(500)) {
  int fd = Connect(port);
  if (fd < 0) return {};
  // The result is not looked at: a server that refuses early may close before everything is sent,
  // and its answer is what counts.
  SendAll(fd, request);
  Outcome out = readOutcome(fd, quiet);
  ::close(fd);
  return out;
}

// The reply with the clock's text in /test's body replaced by NOW.
std::string masked(std::string bytes) {
  static const std::regex kNow(R"("now":"[0-9: -]+")");
  return std::regex_replace(bytes, kNow, R"("now":"NOW")");
}

int statusOf(const std::string& raw) { return testsupport::StatusOf(raw); }

// Counts status lines anywhere in the bytes, so it also counts a 100 Continue, and a body holding
// that text would add to the number.
size_t countReplies(const std::string& raw) {
  size_t n = 0;
  for (size_t p = raw.find("HTTP/1.1 "); p != std::string::npos; p = raw.find("HTTP/1.1 ", p + 1)) {
    ++n;
  }
  return n;
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    config::SetAppConfigForTesting(config::NewConfig());
    util::SetInstallRootForTesting(root_.path());
    util::SetClientPathPrefixForTesting(prefix_.path());
    auto r = server::NewHttpServerRouter();
    r->GET("/boom", [](http::Context&) { throw std::runtime_error("boom"); });
    r->POST("/echo", [](http::Context& c) {
      c.Data(200, "text/plain", c.Body() + "|" + c.PostForm("a").value_or("-"));
    });
    // The drills open thousands of connections from 127.0.0.1, more than one address may hold;
    // that cap has tests of its own (transport_limits_test.cc).
    http::Limits limits;
    limits.connectionsPerPeer = limits.connections;
    r->SetLimits(limits);
    srv_ = std::make_unique<Served>(std::move(r));
  }
  ~TransportTest() override {
    srv_.reset();
    util::SetClientPathPrefixForTesting(std::nullopt);
    util::SetInstallRootForTesting(std::nullopt);
    config::SetAppConfigForTesting(config::Config());
  }
  int port() const { return srv_->port(); }

  testsupport::TempDir root_;
  testsupport::TempDir prefix_;
  testsupport::LogCapture log_;
  std::unique_ptr<Served> srv_;
};

TEST_F(TransportTest, RepliesAreByteForByteWhatTheAgentHasAlwaysWritten) {
  const std::string cors = kCors;
  const std::string test = std::string(kTestBody);
  const std::string testReply = "HTTP/1.1 200 OK\r\n" + cors +
                                "Content-Length: 105\r\nContent-Type: application/json; "
                                "charset=utf-8\r\n" +
                                kKeepAlive + "\r\n" + test;
  const std::string notFound = "HTTP/1.1 404 Not Found\r\n" + cors +
                               "Connection: close\r\nContent-Length: 18\r\nContent-Type: "
                               "text/plain\r\n\r\n404 page not found";
  const std::string version =
      R"({"custom":{"code":-1,"text":"客户端未安装"},"status":{"code":200,"text":"success"}})";
  struct Case {
    std::string name, request, reply;
    bool closed;
  } cases[] = {
      {"keep-alive GET", "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", testReply, false},
      {"Connection: close", "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + cors +
           "Connection: close\r\nContent-Length: 105\r\nContent-Type: application/json; "
           "charset=utf-8\r\n\r\n" +
           test,
       true},
      {"POST without a body", "POST /getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + cors +
           "Content-Length: 89\r\nContent-Type: application/json; charset=utf-8\r\n" + kKeepAlive +
           "\r\n" + version,
       false},
      {"POST with an empty body",
       "POST /getVersion HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + cors +
           "Content-Length: 89\r\nContent-Type: application/json; charset=utf-8\r\n" + kKeepAlive +
           "\r\n" + version,
       false},
      {"404", "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", notFound,
       true},
      {"OPTIONS", "OPTIONS /test HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + cors + "Connection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"413 declared, answered through the middleware",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n" + cors +
           "Connection: close\r\nContent-Length: 28\r\nContent-Type: text/plain\r\n" + kKeepAlive +
           "\r\n413 request entity too large",
       true},
      {"pipelined pair",
       "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /nothing HTTP/1.1\r\nHost: "
       "127.0.0.1\r\nConnection: close\r\n\r\n",
       testReply + notFound, true},
      {"HTTP/1.0 ends after the reply", "GET /test HTTP/1.0\r\n\r\n", testReply, true},
      {"HTTP/1.0 keep-alive", "GET /test HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", testReply,
       false},
      {"HEAD has no route and no body", "HEAD /test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nAccept-Ranges: bytes\r\n" + cors +
           "Content-Length: 18\r\nContent-Type: text/plain\r\n" + kKeepAlive + "\r\n",
       false},
      {"a handler that throws", "GET /boom HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\n" + cors + "Content-Length: 0\r\n" + kKeepAlive +
           "\r\n",
       false},
      {"a body on a GET is not read",
       "GET /test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\n" + cors +
           "Connection: close\r\nContent-Length: 105\r\nContent-Type: application/json; "
           "charset=utf-8\r\n" +
           kKeepAlive + "\r\n" + test,
       true},
      {"100-continue",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: "
       "5\r\n\r\nhello",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n" + cors +
           "Content-Length: 7\r\nContent-Type: text/plain\r\n" + kKeepAlive + "\r\nhello|-",
       false},
      {"chunked body",
       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + cors + "Content-Length: 7\r\nContent-Type: text/plain\r\n" +
           kKeepAlive + "\r\nhello|-",
       false},
      {"encoded path and query", "GET /te%73t?a=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", testReply,
       false},
  };
  for (const auto& c : cases) {
    Outcome out = exchange(port(), c.request);
    EXPECT_EQ(masked(out.bytes), c.reply) << c.name;
    EXPECT_EQ(out.closed, c.closed) << c.name;
  }
}

TEST_F(TransportTest, EachLimitHasItsAnswerAndClosesTheConnection) {
  // Exactly 100 fields and no blank line yet, so one row can end the head here and the next can
  // add the field that is too many.
  std::string manyFields = "GET /test HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) manyFields += "X-F" + std::to_string(i) + ": v\r\n";
  std::string multipart =
      "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfield\r\n"
      "--XX\r\nContent-Disposition: form-data; name=\"f\"; "
      "filename=\"x\"\r\n\r\nfile\r\n--XX--\r\n";
  // Body limits are judged from the head: 8388609 is 8 MiB plus one, and no body follows. Rows
  // with two lengths, or with a length and chunked, are refused because the two would disagree on
  // where the next request begins. Both rows with a second request after the bad one check that it
  // is not answered.
  struct Case {
    std::string name, request;
    int status;
    bool closed;
  } cases[] = {
      {"100 fields pass", manyFields + "\r\n", 200, false},
      {"101 fields", manyFields + "X-Last: v\r\n\r\n", 431, true},
      {"head over 64 KiB", "GET /test HTTP/1.1\r\nX: " + std::string(70 << 10, 'a') + "\r\n\r\n",
       431, true},
      {"body over the cap", "POST /echo HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", 413, true},
      {"gzip body", "POST /echo HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\n\r\nab",
       415, true},
      {"identity body",
       "POST /echo HTTP/1.1\r\nContent-Encoding: identity\r\nContent-Length: 2\r\n\r\nab", 200,
       false},
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, true},
      {"chunked and length",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n",
       400, true},
      {"conflicting lengths",
       "POST /echo HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, true},
      {"signed length", "POST /echo HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", 400, true},
      {"length with letters", "POST /echo HTTP/1.1\r\nContent-Length: 1x\r\n\r\na", 400, true},
      {"transfer coding other than chunked",
       "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400, true},
      {"malformed request line", "garbage\r\n\r\nGET /test HTTP/1.1\r\n\r\n", 400, true},
      {"unknown version", "GET /test HTTP/2.0\r\n\r\nGET /test HTTP/1.1\r\n\r\n", 400, true},
      {"multipart text field, file left out",
       "POST /echo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XX\r\nContent-Length: " +
           std::to_string(multipart.size()) + "\r\n\r\n" + multipart,
       200, false},
      {"broken multipart",
       "POST /echo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=XX\r\nContent-Length: "
       "4\r\n\r\n--YY",
       400, true},
  };
  for (const auto& c : cases) {
    Outcome out = exchange(port(), c.request);
    EXPECT_EQ(statusOf(out.bytes), c.status) << c.name << "\n" << out.bytes.substr(0, 300);
    EXPECT_EQ(out.closed, c.closed) << c.name;
    // A second reply would mean that bytes following a refused request were read as a new one.
    EXPECT_EQ(countReplies(out.bytes), 1u) << c.name << ": parsed on after the answer";
  }
  // Index 14 is the row "multipart text field, file left out"; a row added above it shifts the
  // number.
  Outcome form = exchange(port(), cases[14].request);
  // The form is read into fields, so the raw body is empty. The text field arrives and the part
  // with a filename does not.
  EXPECT_THAT(form.bytes, HasSubstr("\r\n\r\n|field"));
}

TEST_F(TransportTest, PipelinedRequestsAreAnsweredUpToThePerConnectionCap) {
  std::string burst;
  for (int i = 0; i < 3000; ++i) burst += "OPTIONS /test HTTP/1.1\r\n\r\n";
  Outcome out = exchange(port(), burst, std::chrono::milliseconds(2000));
  EXPECT_EQ(countReplies(out.bytes), http::Limits().requestsPerConnection);
  size_t last = out.bytes.rfind("HTTP/1.1 ");
  ASSERT_NE(last, std::string::npos);
  EXPECT_THAT(out.bytes.substr(last), HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(out.closed);
}

// A peer that sends its request and then closes its sending side still gets the whole reply, and
// the connection ends right after it instead of waiting out the idle time.
TEST_F(TransportTest, AHalfClosedPeerGetsItsReplyAndTheConnectionEnds) {
  int fd = Connect(port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "OPTIONS /test HTTP/1.1\r\n\r\nOPTIONS /test HTTP/1.1\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  // Three seconds of silence is less than the five seconds of idle time the Keep-Alive line
  // promises, so closed can only be true if the connection ended because of the half close.
  Outcome out = readOutcome(fd, std::chrono::milliseconds(3000));
  ::close(fd);
  EXPECT_EQ(countReplies(out.bytes), 2u);
  EXPECT_TRUE(out.closed);
}

// A reply far larger than the socket takes at once goes out whole to a client that starts reading
// late, and the connection serves the next request after it.
TEST_F(TransportTest, AReplyLargerThanTheSocketBufferGoesOutWhole) {
  int fd = Connect(port());
  ASSERT_GE(fd, 0);
  std::string body(6 << 20, 'x');
  SendAll(fd, "POST /echo HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  // The reply has filled what the socket holds: it stops growing while nothing is read.
  int queued = -1;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    int n = 0;
    ::ioctl(fd, FIONREAD, &n);
    bool stalled = n > 0 && n == queued;
    queued = n;
    return stalled;
  }));
  SendAll(fd, "OPTIONS /test HTTP/1.1\r\n\r\n");
  Outcome out = readOutcome(fd, std::chrono::milliseconds(2000));
  ::close(fd);
  ASSERT_EQ(statusOf(out.bytes), 200);
  EXPECT_NE(out.bytes.find(body + "|-"), std::string::npos);
  EXPECT_EQ(countReplies(out.bytes), 2u);
}

TEST_F(TransportTest, AHeaderFloodIsCutOffWithoutGrowingMemory) {
  long before = listenertest::RssKiB();
  int fd = Connect(port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "GET /test HTTP/1.1\r\n");
  std::string lines;
  for (int i = 0; i < 4096; ++i) lines += "X: y\r\n";  // 24 KiB of short fields
  bool cut = false;
  for (int i = 0; i < 8192 && !cut; ++i) cut = !SendAll(fd, lines);  // at most 192 MiB
  Outcome out = readOutcome(fd, std::chrono::milliseconds(1000));
  ::close(fd);
  EXPECT_TRUE(cut) << "the flood was read to its end";
  EXPECT_EQ(statusOf(out.bytes), 431);
  EXPECT_LT(listenertest::RssKiB() - before, kSanitizerSlack * (32 << 10));
}

TEST_F(TransportTest, BodiesCountedAlikeWhateverTheirFraming) {
  long before = listenertest::RssKiB();
  // A chunked multipart body of empty parts, far past the cap.
  int fd = Connect(port());
  ASSERT_GE(fd, 0);
  SendAll(fd,
          "POST /echo HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=X\r\n"
          "Transfer-Encoding: chunked\r\n\r\n");
  std::string parts;
  for (int i = 0; i < 4096; ++i) parts += "--X\r\n\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", parts.size());
  bool cut = false;
  for (int i = 0; i < 1024 && !cut; ++i) cut = !SendAll(fd, size + parts + "\r\n");  // <= 36 MiB
  Outcome out = readOutcome(fd, std::chrono::milliseconds(1000));
  ::close(fd);
  EXPECT_EQ(statusOf(out.bytes), 413);

  // Within the cap, so many parts are refused by count.
  std::string body;
  for (int i = 0; i < 2000; ++i)
    body += "--X\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n\r\n";
  body += "--X--\r\n";
  Outcome many = exchange(port(),
                          "POST /echo HTTP/1.1\r\nContent-Type: multipart/form-data; "
                          "boundary=X\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(statusOf(many.bytes), 400);

  // A compressed body is refused from its head: never decompressed, never read.
  fd = Connect(port());
  ASSERT_GE(fd, 0);
  SendAll(fd, "POST /echo HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 1258291\r\n\r\n");
  out = readOutcome(fd, std::chrono::milliseconds(1000));
  ::close(fd);
  EXPECT_EQ(statusOf(out.bytes), 415);
  EXPECT_TRUE(out.closed);
  EXPECT_LT(listenertest::RssKiB() - before, kSanitizerSlack * (48 << 10));
}

TEST_F(TransportTest, SlowHeadsAreClosedAndDoNotKeepOthersOut) {
  constexpr int kSlow = 600;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int fd = Connect(port());
    if (fd < 0) break;
    SendAll(fd, "GET /test HTTP/1.1\r\nX: ");
    slow.push_back(fd);
  }
  ASSERT_EQ(slow.size(), static_cast<size_t>(kSlow));
  Outcome fresh = exchange(port(), "GET /test HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusOf(fresh.bytes), 200) << "a listener with 600 slow heads did not answer";

  // One byte a second does not keep a head open past its time.
  size_t closed = 0;
  auto until = Clock::now() + http::Limits().headDeadline + std::chrono::seconds(5);
  std::vector<bool> done(slow.size(), false);
  while (closed < slow.size() && Clock::now() < until) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (done[i]) continue;
      char c;
      ssize_t n = ::recv(slow[i], &c, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN) || ::send(slow[i], "y", 1, MSG_NOSIGNAL) < 0) {
        done[i] = true;
        ++closed;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int fd : slow) ::close(fd);
  EXPECT_EQ(closed, slow.size());
}

// Opens n keep-alive connections to port in a child process, so the descriptors of both ends are
// not counted against one process's limit; each has had one request answered, then sits idle.
// Returns the child's pid and a pipe that reports how many were answered and, when written to or
// closed, lets the child end.
pid_t openIdleConnections(int port, size_t n, int* control, std::vector<int>* scratch) {
  // up carries the count from child to parent, and down tells the child when to end. Each side
  // closes the ends it does not use; otherwise its own copy would keep the other side from seeing
  // the pipe close.
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) return -1;
  scratch->assign(n, -1);  // allocated before the fork: the child allocates nothing
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    // sizeof includes the final NUL, so the send takes one byte less.
    static const char kReq[] = "OPTIONS /test HTTP/1.1\r\n\r\n";
    unsigned answered = 0;
    char buf[4096];
    for (size_t i = 0; i < n; ++i) {
      int fd = Connect(port);
      (*scratch)[i] = fd;
      if (fd < 0) break;
      if (::send(fd, kReq, sizeof kReq - 1, MSG_NOSIGNAL) <= 0) continue;
      pollfd p{fd, POLLIN, 0};
      // "HTTP/1.1 200" is 12 bytes; asking for more than that keeps memcmp within what was
      // received. The five seconds keep one unanswered connection from holding up the child for
      // good.
      if (::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 12 &&
          std::memcmp(buf, "HTTP/1.1 200", 12) == 0) {
        ++answered;
      }
    }
    (void)!::write(up[1], &answered, sizeof answered);
    // Waits here with every connection open until the parent writes or closes its end, then leaves
    // through _exit, which skips the destructors and exit handlers copied from the parent.
    char c;
    (void)!::read(down[0], &c, 1);
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  // Waits for the child to have gone through its connections. Should the child die first, or the
  // fork fail, the pipe has no writer left, the read comes up short, and the count is 0.
  unsigned answered = 0;
  if (::read(up[0], &answered, sizeof answered) != sizeof answered) answered = 0;
  ::close(up[0]);
  *control = down[1];
  // The vector now holds just the count for the caller. The descriptors were written to the
  // child's own copy of it and mean nothing here.
  scratch->assign(1, static_cast<int>(answered));
  return pid;
}

// Its own suite: it forks, which ThreadSanitizer does not support in a threaded process.
class TransportIdleTest : public TransportTest {};

TEST_F(TransportIdleTest, TenThousandIdleConnectionsAndAFreshRequest) {
  constexpr size_t kIdle = 10000;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < kIdle + 1024) {
    GTEST_SKIP() << "the descriptor limit (" << rl.rlim_cur << ") is below " << kIdle + 1024;
  }
  long before = listenertest::RssKiB();
  int control = -1;
  std::vector<int> scratch;
  pid_t child = openIdleConnections(port(), kIdle, &control, &scratch);
  ASSERT_GT(child, 0);
  size_t answered = static_cast<size_t>(scratch[0]);
  long held = listenertest::RssKiB() - before;
  auto start = Clock::now();
  Outcome fresh = exchange(port(), "GET /test HTTP/1.1\r\nConnection: close\r\n\r\n",
                           std::chrono::milliseconds(2000));
  auto took = Clock::now() - start;
  ::close(control);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(answered, kIdle);
  EXPECT_EQ(statusOf(fresh.bytes), 200);
  EXPECT_LT(took, std::chrono::seconds(2));
  std::printf(
      "[ measure ] %zu idle connections: server +%ld KiB RSS, fresh request %lld us\n", answered,
      held,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  EXPECT_LT(held, kSanitizerSlack * (64 << 10));
}

// A platform that accepts connections and never answers until Release().
class SilentPlatform {
 public:
  SilentPlatform() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPlatform() { Release(); }
  int port() const { return port_; }
  // Connections waiting in the listener's queue (for a listening socket, TCP_INFO's tcpi_unacked).
  unsigned Waiting() const {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return info.tcpi_unacked;
  }
  // Closes the listener: the kernel resets every connection still waiting in its queue.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  int port_;
};

TEST(TransportWaitingTest, RelaysWaitingOnASilentPlatformDoNotDelayOthers) {
  SilentPlatform platform;
  config::Config cfg;
  cfg.TransferUrl = "http://127.0.0.1:" + std::to_string(platform.port());
  cfg.TransTimeout = 60000;  // the relays wait until the platform is released
  testsupport::ScopedOverride app(config::SetAppConfigForTesting, cfg);
  testsupport::LogCapture log;
  auto r = server::NewListenerRouter();
  r->GET("/test", server::indexHandler);
  r->POST("/transfermsg", server::transfermsgHandler, http::kMayWait);
  {
    Served srv(std::move(r));
    std::vector<int> waiting;
    for (int i = 0; i < 50; ++i) {
      int fd = Connect(srv.port());
      ASSERT_GE(fd, 0);
      SendAll(fd, "POST /transfermsg HTTP/1.1\r\nContent-Length: 1\r\n\r\nm");
      waiting.push_back(fd);
    }
    // Every relay is on a worker, waiting on the platform.
    EXPECT_TRUE(testsupport::WaitFor([&] { return platform.Waiting() >= waiting.size(); }));
    Outcome out = exchange(srv.port(), "GET /test HTTP/1.1\r\nConnection: close\r\n\r\n",
                           std::chrono::seconds(20));
    EXPECT_EQ(statusOf(out.bytes), 200);
    size_t answeredBefore = 0;
    for (int fd : waiting) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 0) ++answeredBefore;
    }
    EXPECT_EQ(answeredBefore, 0u) << "GET /test was answered only once relays had ended";
    platform.Release();
    size_t relayed = 0;
    for (int fd : waiting) {
      Outcome o = readOutcome(fd, std::chrono::milliseconds(6000));
      if (statusOf(o.bytes) == 200) ++relayed;
      ::close(fd);
    }
    EXPECT_EQ(relayed, waiting.size()) << "every relay gets its own failure answer";
  }
}

}  // namespace
