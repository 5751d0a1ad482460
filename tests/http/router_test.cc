// The router layer over real loopback sockets: routing and 404s, recovery, rendering, body and
// form reading, client address, body limits and connection handling. The chain, templates and
// listening are in router_serve_test.cc.
#include "http/router.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/capture.h"
#include "support/http_client.h"
#include "support/listener_harness.h"
#include "support/support.h"
#include "util/json.h"
#include "util/log.h"

namespace {

using listenertest::Served;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::BodyOf;
using testsupport::RawExchange;
using testsupport::StatusOf;

struct Echo {
  std::string Name;
  long long Count = 0;
  static void JsonFields(util::json::Fields<Echo>& f) {
    f.Text("name", &Echo::Name);
    f.Int("count", &Echo::Count);
  }
};

// A router with a few routes that show what the router gave the handler.
std::unique_ptr<http::Router> testRouter() {
  http::SetReleaseMode();
  auto r = std::make_unique<http::Router>();
  // Some cases open more connections from 127.0.0.1 than one address may hold; that cap has
  // tests of its own (transport_limits_test.cc).
  http::Limits limits;
  limits.connectionsPerPeer = limits.connections;
  r->SetLimits(limits);
  r->GET("/json", [](http::Context& c) { c.JSON(200, util::json::Json{{"b", 1}, {"a", "<&>"}}); });
  r->POST("/only-post", [](http::Context& c) { c.Data(200, "text/plain", "posted"); });
  r->POST("/bind", [](http::Context& c) {
    Echo e;
    util::Status st = c.BindJSON(&e);
    if (!st.ok()) {
      c.Data(400, "text/plain", st.message());
      return;
    }
    c.JSON(200, util::json::Json{{"name", e.Name}, {"count", e.Count}});
  });
  r->POST("/size",
          [](http::Context& c) { c.Data(200, "text/plain", std::to_string(c.Body().size())); });
  r->POST("/form", [](http::Context& c) {
    auto v = c.PostForm("name");
    c.Data(200, "text/plain", v ? "[" + *v + "]" : "none");
  });
  r->GET("/ip", [](http::Context& c) { c.Data(200, "text/plain", c.ClientIP()); });
  r->GET("/ends", [](http::Context& c) {
    c.Data(200, "text/plain",
           c.PeerIP() + " " + std::to_string(c.PeerPort()) + " " + c.LocalIP() + " " +
               std::to_string(c.LocalPort()));
  });
  r->GET("/throw", [](http::Context&) -> void { throw std::runtime_error("boom"); });
  r->GET("/throw-int", [](http::Context&) -> void { throw 42; });
  r->GET("/silent", [](http::Context&) {});
  r->GET("/logged", [](http::Context& c) {
    LOG_INFO("handled {}", c.RequestURI());
    c.Data(200, "text/plain", "ok");
  });
  r->GET("/header", [](http::Context& c) {
    c.Header("X-Evil", "a\r\nSet-Cookie: x=1");
    c.Data(200, "text/plain", "ok");
  });
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  Served srv_{testRouter()};
};

TEST_F(RouterTest, UnknownPathAndOtherMethodGetTheRoutersOwn404) {
  struct Case {
    std::string method, path;
  } cases[] = {{"GET", "/nothing"},   {"GET", "/only-post"}, {"POST", "/json"},
               {"PUT", "/only-post"}, {"DELETE", "/json"},   {"HEAD", "/json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    std::string raw = RawExchange(srv_.port(), c.method + " " + c.path +
                                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                                   "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(StatusOf(raw), 404);
    EXPECT_THAT(raw, HasSubstr("Content-Type: text/plain\r\n"));
    if (c.method != "HEAD") {
      EXPECT_EQ(BodyOf(raw), "404 page not found");
    }
  }
}

TEST_F(RouterTest, JsonIsRenderedByTheWritingRules) {
  auto res = srv_.Client()->Get("/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->body, R"({"a":"\u003c\u0026\u003e","b":1})");
}

TEST_F(RouterTest, AHandlerThatWritesNothingEndsWith200AndNoBody) {
  auto res = srv_.Client()->Get("/silent");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_FALSE(res->HasHeader("Content-Type"));
}

TEST_F(RouterTest, AFailingHandlerGets500WithoutDetailsAndTheNextRequestIsServed) {
  for (const char* path : {"/throw", "/throw-int"}) {
    SCOPED_TRACE(path);
    testsupport::OutputCapture capture;
    auto cli = srv_.Client();
    auto res = cli->Get(path);
    capture.Stop();
    const std::string& err = capture.err();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "");
    EXPECT_FALSE(res->HasHeader("EXCEPTION_WHAT"));
    EXPECT_THAT(err, HasSubstr("panic recovered"));
    EXPECT_THAT(err, HasSubstr(std::string("GET ") + path));
    if (std::string(path) == "/throw") {
      EXPECT_THAT(err, HasSubstr("boom"));
    }
    // The same connection carries on.
    auto next = cli->Get("/json");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->status, 200);
  }
}

TEST_F(RouterTest, RequestLoggerWritesOneLinePerRequestOnStandardOutput) {
  testsupport::OutputCapture capture;
  auto res = srv_.Client()->Get("/json?x=1");
  std::string out = capture.Stop();
  ASSERT_TRUE(res);
  EXPECT_THAT(out, HasSubstr("/json?x=1"));
  EXPECT_THAT(out, HasSubstr("| 200 |"));
}

// The event threads write a turn's log lines together, but never after the replies of that turn:
// whoever has a reply finds its request's lines in the daily file and on both standard streams.
TEST_F(RouterTest, ARequestsLinesAreWrittenBeforeItsReplyArrives) {
  testsupport::LogCapture log;
  testsupport::OutputCapture capture;
  int fd = testsupport::Connect(srv_.port());
  ASSERT_GE(fd, 0);
  std::string requests;
  for (int n = 1; n <= 3; ++n) {
    requests += fmt::format("GET /logged?n={} HTTP/1.1\r\nHost: x\r\n\r\n", n);
  }
  ASSERT_TRUE(testsupport::SendAll(fd, requests));
  // Read exactly the three replies ("ok" ends each), no quiet period after them.
  std::string raw;
  auto count = [&raw] {
    size_t n = 0;
    for (size_t at = raw.find("\r\n\r\nok"); at != std::string::npos;
         at = raw.find("\r\n\r\nok", at + 1)) {
      ++n;
    }
    return n;
  };
  while (count() < 3) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << raw;
    char buf[4096];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(got, 0) << raw;
    raw.append(buf, static_cast<size_t>(got));
  }
  std::string file = log.Text();
  capture.Stop();
  ::close(fd);
  for (int n = 1; n <= 3; ++n) {
    std::string uri = fmt::format("/logged?n={}", n);
    EXPECT_THAT(file, HasSubstr("INFO - handled " + uri + "\n"));
    EXPECT_THAT(capture.err(), HasSubstr("INFO - handled " + uri + "\n"));
    EXPECT_THAT(capture.out(), HasSubstr("\"" + uri + "\"\n"));  // the access line
  }
}

TEST_F(RouterTest, ResponseHeaderValuesCannotSplitTheReply) {
  std::string raw =
      RawExchange(srv_.port(), "GET /header HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(raw), 200);
  EXPECT_THAT(raw, Not(HasSubstr("\r\nSet-Cookie")));
}

TEST_F(RouterTest, JsonBodiesBindOrAreRefused) {
  struct Case {
    std::string name, body;
    int status;
    std::string expect;  // reply body, or a part of the error text
  } cases[] = {
      {"object", R"({"NAME":"x","count":3,"other":[1]})", 200, R"({"count":3,"name":"x"})"},
      {"null", "null", 200, R"({"count":0,"name":""})"},
      {"empty", "", 400, "EOF"},
      {"blank", " \r\n\t", 400, "EOF"},
      {"not json", "name=x", 400, ""},
      {"wrong type", R"({"name":5})", 400, "name"},
      {"fraction", R"({"count":1.5})", 400, "count"},
      {"truncated", R"({"name":"x)", 400, ""},
      {"array", R"([1,2])", 400, ""},
      {"binary", std::string("\x00\x01\xff\xfe", 4), 400, ""},
      {"invalid utf-8 string", "{\"name\":\"\xff\"}", 200, "\xEF\xBF\xBD"},
      {"deep nesting", std::string(100000, '['), 400, ""},
  };
  auto cli = srv_.Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = cli->Post("/bind", c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status == 200) {
      EXPECT_THAT(res->body, HasSubstr(c.expect));
    } else {
      EXPECT_FALSE(res->body.empty());
      EXPECT_THAT(res->body, HasSubstr(c.expect));
    }
  }
}

TEST_F(RouterTest, APostWithoutContentLengthReachesItsHandlerWithAnEmptyBody) {
  std::string raw =
      RawExchange(srv_.port(), "POST /bind HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(raw), 400);
  EXPECT_EQ(BodyOf(raw), "EOF");
}

TEST_F(RouterTest, FormFieldsComeFromTheBodyOnlyAndTheFirstValueWins) {
  auto cli = srv_.Client();
  struct Case {
    std::string name, path, body, type, expect;
  } cases[] = {
      {"urlencoded", "/form", "a=1&name=Li+Lei%21&name=second", "application/x-www-form-urlencoded",
       "[Li Lei!]"},
      {"query ignored", "/form?name=q", "other=1", "application/x-www-form-urlencoded", "none"},
      {"broken escape skipped", "/form", "name=%zz&name=ok", "application/x-www-form-urlencoded",
       "[ok]"},
      {"charset parameter", "/form", "name=v", "application/x-www-form-urlencoded; charset=utf-8",
       "[v]"},
      {"not a form", "/form", "name=v", "text/plain", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = cli->Post(c.path, c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.expect);
  }

  std::vector<testsupport::FormPart> items = {
      {"file", "file content", "a.txt", "text/plain"},
      {"name", "first", "", ""},
      {"name", "second", "", ""},
  };
  auto res = cli->PostForm("/form", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[first]");

  std::vector<testsupport::FormPart> onlyFile = {{"name", "in a file", "n.txt", "text/plain"}};
  res = cli->PostForm("/form", onlyFile);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "none");
}

TEST_F(RouterTest, ClientAddressFromForwardingHeadersThenPeer) {
  struct Case {
    std::string name;
    testsupport::Headers headers;
    std::string expect;
  } cases[] = {
      {"peer", {}, "127.0.0.1"},
      {"forwarded first entry", {{"X-Forwarded-For", "10.0.0.7, 10.0.0.8"}}, "10.0.0.7"},
      {"forwarded before real ip",
       {{"X-Forwarded-For", "10.0.0.7"}, {"X-Real-IP", "10.0.0.9"}},
       "10.0.0.7"},
      {"real ip", {{"X-Real-IP", "fd00::1"}}, "fd00::1"},
      {"forwarded not an address",
       {{"X-Forwarded-For", "evil | GET | /x"}, {"X-Real-IP", "10.0.0.9"}},
       "10.0.0.9"},
      {"nothing usable", {{"X-Forwarded-For", "x"}, {"X-Real-IP", "y"}}, "127.0.0.1"},
  };
  auto cli = srv_.Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = cli->Get("/ip", c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.expect);
  }
}

TEST_F(RouterTest, BodiesAboveTheLimitAreRefusedWith413) {
  auto cli = srv_.Client();
  std::string limit(http::Limits().bodyBytes, 'x');
  auto res = cli->Post("/size", limit, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::to_string(http::Limits().bodyBytes));

  // Declared too large: refused before the client sends any of it.
  std::string raw = RawExchange(
      srv_.port(), "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n");
  EXPECT_EQ(StatusOf(raw), 413);

  // Chunked, so only counting tells.
  int fd = testsupport::Connect(srv_.port());
  ASSERT_GE(fd, 0);
  std::string head = "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  testsupport::SendAll(fd, head);
  std::string chunk(1 << 16, 'y');
  char size[16];
  snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  for (int i = 0; i < 200; ++i) {
    if (!testsupport::SendAll(fd, size + chunk + "\r\n")) break;
  }
  raw = testsupport::ReadUntilQuiet(fd, std::chrono::milliseconds(2000));
  ::close(fd);
  EXPECT_EQ(StatusOf(raw), 413);
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos)
      << "the rest of the body was taken as requests";

  raw = RawExchange(srv_.port(), "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n");
  EXPECT_EQ(StatusOf(raw), 400);

  res = cli->Get("/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(RouterTest, AnEndlessRequestLineIsCutOffAndTheListenerKeepsServing) {
  int fd = testsupport::Connect(srv_.port());
  ASSERT_GE(fd, 0);
  std::string block(1 << 16, 'a');
  testsupport::SendAll(fd, "GET /");
  bool cut = false;
  for (int i = 0; i < 256 && !cut; ++i) cut = !testsupport::SendAll(fd, block);
  ::close(fd);
  EXPECT_TRUE(cut) << "16 MiB of request line were accepted";
  auto res = srv_.Client()->Get("/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(RouterTest, PipelinedRequestsAreAllAnswered) {
  std::string raw = RawExchange(srv_.port(),
                                "GET /json HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(raw, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(raw, HasSubstr("HTTP/1.1 404"));
}

TEST_F(RouterTest, ABodyOnAGetIsNeverTakenForTheNextRequest) {
  std::string inner = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string raw = RawExchange(srv_.port(), "GET /json HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                 std::to_string(inner.size()) + "\r\n\r\n" + inner);
  EXPECT_EQ(StatusOf(raw), 200);
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
}

TEST_F(RouterTest, IdleKeepAliveConnectionsDoNotStarveANewClient) {
  std::vector<std::unique_ptr<testsupport::HttpClient>> idle;
  for (int i = 0; i < 100; ++i) {
    auto c = srv_.Client();
    c->SetKeepAlive(true);
    auto res = c->Get("/json");
    ASSERT_TRUE(res);
    idle.push_back(std::move(c));
  }
  // All 100 are still open and idle. A fixed pool would make this wait for the keep-alive time,
  // past the client's limit.
  auto cli = srv_.Client();
  cli->SetTimeout(std::chrono::seconds(3));
  auto res = cli->Get("/json");
  ASSERT_TRUE(res) << "no answer while 100 keep-alive connections were idle: " << res.error();
  EXPECT_EQ(res->status, 200);
}

TEST_F(RouterTest, ABurstOfNewConnectionsIsAcceptedWithoutDroppedHandshakes) {
  // A dropped SYN is sent again only after a second, so a short listen queue shows as a
  // connection that takes a second or more to be established.
  constexpr int kBurst = 200;
  std::vector<int> fds;
  for (int i = 0; i < kBurst; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(srv_.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fds.push_back(fd);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
  int established = 0;
  for (int fd : fds) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0) ++established;
    }
  }
  for (int fd : fds) ::close(fd);
  EXPECT_EQ(established, kBurst);
}

}  // namespace

namespace {

// Both ends of the connection come from the socket, whatever the headers claim: the peer's port
// is the client socket's own, the local end the listener's.
TEST_F(RouterTest, BothEndsOfTheConnectionComeFromTheSocket) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(srv_.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len), 0);
  std::string req =
      "GET /ends HTTP/1.1\r\nHost: 10.9.9.9:1\r\nX-Forwarded-For: 10.9.9.9\r\n"
      "X-Real-IP: 10.9.9.8\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(BodyOf(reply), "127.0.0.1 " + std::to_string(ntohs(mine.sin_port)) + " 127.0.0.1 " +
                               std::to_string(srv_.port()));

  // A connection that is not TCP has no ends to name.
  std::unique_ptr<http::Router> r = testRouter();
  reply = listenertest::ServeOverSocketPair(
      *r, "GET /ends HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(BodyOf(reply), " 0  0");
}

TEST(RouterServeConnectionTest, ServesAnOpenConnectionOnTheCallingThreadUntilThePeerStops) {
  std::unique_ptr<http::Router> r = testRouter();
  std::string replies = listenertest::ServeOverSocketPair(
      *r,
      "GET /json HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /bind HTTP/1.1\r\nHost: x\r\nContent-Length: 27\r\n\r\n{\"name\":\"pair\",\"count\":3} "
      " "
      "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusOf(replies), 200);
  EXPECT_THAT(replies, HasSubstr("{\"count\":3,\"name\":\"pair\"}"));
  EXPECT_THAT(replies, HasSubstr("HTTP/1.1 404"));
}

}  // namespace
