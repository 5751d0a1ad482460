// LogMiddleware and the reply envelope: cross-origin headers, the pre-flight answer and the
// access line, seen from a client and from the log.
#include "http/middleware.h"
#include "config/testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>

#include "config/config.h"
#include "config/config_loader.h"
#include "server/listener.h"
#include "server/result.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/listener_harness.h"
#include "util/log.h"

namespace {

using listenertest::Served;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using testsupport::LogCapture;

// Octal 033 is the escape byte that opens a terminal colour sequence. The cases wrap it in
// std::string because two char pointers cannot be added.
constexpr const char* kEsc = "\033";

std::unique_ptr<http::Router> loggedRouter() {
  auto r = server::NewListenerRouter();
  r->GET("/test", [](http::Context& c) { c.JSON(200, server::SuccessResult()); });
  r->POST("/post", [](http::Context& c) { c.JSON(200, server::SuccessResult()); });
  r->POST("/reject", [](http::Context& c) { c.JSON(400, server::ErrorResult("EOF")); });
  r->GET("/throw", [](http::Context&) -> void { throw std::runtime_error("boom"); });
  return r;
}

class LogMiddlewareTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so the listener already exists when the default
  // settings go in.
  void SetUp() override { config::SetAppConfigForTesting(config::NewConfig()); }
  // The settings outlive a test, so a changed AllowHeaders would otherwise reach the next one.
  void TearDown() override { config::SetAppConfigForTesting(config::NewConfig()); }

  // The access lines logged so far.
  std::vector<std::string> AccessLines() const { return log_.Grep("[HTTP]"); }

  // Declared before srv_, so it is constructed before the listener and destroyed after it.
  LogCapture log_;
  Served srv_{loggedRouter()};
};

TEST_F(LogMiddlewareTest, SetsTheFourCrossOriginHeaders) {
  auto res = srv_.Client()->Get("/test");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body,
            R"({"custom":{"code":1,"text":"success"},"status":{"code":200,"text":"success"}})");
  EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(res->Header("Access-Control-Allow-Headers"), config::kDefaultAllowHeaders);
  EXPECT_EQ(res->Header("Access-Control-Allow-Credentials"), "true");
}

TEST_F(LogMiddlewareTest, AllowHeadersIsReadForEveryRequestAndLeftOutWhenEmpty) {
  auto cli = srv_.Client();
  // Changed after the listener was built and between requests of one client, so a value read once
  // at start-up would fail here. An empty value drops the header altogether, and the other
  // cross-origin headers stay.
  config::UpdateAppConfig([](config::Config& c) { c.AllowHeaders = ""; });
  auto res = cli->Get("/test");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->HasHeader("Access-Control-Allow-Headers"));
  EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res->Header("Access-Control-Allow-Credentials"), "true");

  config::UpdateAppConfig([](config::Config& c) { c.AllowHeaders = "omtoken"; });
  res = cli->Get("/test");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Header("Access-Control-Allow-Headers"), "omtoken");
}

TEST_F(LogMiddlewareTest, OptionsIsAnsweredOnEveryPathWithoutAnAccessLine) {
  auto cli = srv_.Client();
  // "/post" has no OPTIONS route and the last path has no route at all, yet both must get 200
  // where a GET would get 404.
  for (const char* path : {"/test", "/post", "/no/such/path"}) {
    SCOPED_TRACE(path);
    auto res = cli->Options(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(res->Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_TRUE(res->HasHeader("Access-Control-Allow-Headers"));
    EXPECT_EQ(res->Header("Access-Control-Allow-Credentials"), "true");
  }
  EXPECT_THAT(AccessLines(), IsEmpty());
}

TEST_F(LogMiddlewareTest, AccessLineShowsStatusClientMethodAndPath) {
  // The two field strings hold what stands between the bars. Empty means the field is there but
  // blank: a POST leaves the method blank, and a 400 leaves the status blank, while 200 is green
  // and 404 yellow.
  struct Case {
    std::string name, method, target;
    int status;
    std::string statusField, methodField, loggedPath;
  } cases[] = {
      {"get 200", "GET", "/test", 200, std::string(kEsc) + "[42m 200 " + kEsc + "[0m",
       std::string(kEsc) + "[44m GET " + kEsc + "[0m", "/test"},
      {"query", "GET", "/test?a=1&b=2", 200, std::string(kEsc) + "[42m 200 " + kEsc + "[0m",
       std::string(kEsc) + "[44m GET " + kEsc + "[0m", "/test?a=1&b=2"},
      {"get on post-only path", "GET", "/post", 404, std::string(kEsc) + "[43m 404 " + kEsc + "[0m",
       std::string(kEsc) + "[44m GET " + kEsc + "[0m", "/post"},
      {"post 200", "POST", "/post", 200, std::string(kEsc) + "[42m 200 " + kEsc + "[0m", "",
       "/post"},
      {"post 400", "POST", "/reject", 400, "", "", "/reject"},
  };
  auto cli = srv_.Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lines pile up in log_ over the whole loop, so a case is judged by the growth of the count
    // and by the last line.
    size_t before = AccessLines().size();
    testsupport::HttpResult res =
        c.method == "GET" ? cli->Get(c.target) : cli->Post(c.target, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    auto lines = AccessLines();
    ASSERT_THAT(lines, SizeIs(before + 1));
    // Refers into the named copy above; AccessLines() returns a new vector on each call. The
    // marker sought next is eight characters long, hence the + 8.
    const std::string& line = lines.back();
    // " INFO - " ends the logger's own prefix.
    std::string text = line.substr(line.find(" INFO - ") + 8);
    // Groups: start time, status, latency, client, method, address. The status stands between its
    // bars without padding, so a blank one reads "||", while a blank method leaves two spaces.
    std::regex layout(
        R"(\[HTTP\] (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) \|(.*)\| (\d+) \| ([^ ]+) \| (.*) \| (.*))");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, layout)) << text;
    EXPECT_EQ(m[2].str(), c.statusField);
    // The real latency cannot be foretold, so only its sign is checked; AccessLineTest pins the
    // unit with fixed numbers.
    EXPECT_GT(std::stoll(m[3].str()), 0);
    EXPECT_EQ(m[4].str(), "127.0.0.1");
    EXPECT_EQ(m[5].str(), c.methodField);
    EXPECT_EQ(m[6].str(), c.loggedPath);
  }
}

TEST_F(LogMiddlewareTest, ForwardedClientAddressIsLogged) {
  auto res = srv_.Client()->Get("/test", {{"X-Forwarded-For", "192.168.7.9, 10.0.0.1"}});
  ASSERT_TRUE(res);
  ASSERT_THAT(AccessLines(), SizeIs(1));
  EXPECT_THAT(AccessLines()[0], HasSubstr("| 192.168.7.9 |"));
}

TEST_F(LogMiddlewareTest, RequestTextCannotBreakTheLineLayout) {
  // The path is logged decoded and the query as sent. "%20" becomes a space, "%0a" becomes a line
  // feed that is then written as the four characters \x0a, and "%0d%0a" after the question mark
  // stays untouched.
  auto res = srv_.Client()->Get("/test%0a2025-01-01%20INFO%20-%20forged?x=%0d%0a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // Takes Lines() and not AccessLines(): a split-off second line would lack "[HTTP]" and go
  // uncounted.
  auto lines = log_.Lines();
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr("/test\\x0a2025-01-01 INFO - forged?x=%0d%0a"));
}

TEST_F(LogMiddlewareTest, AFailingHandlerGets500AndNoAccessLine) {
  // The lambda ends the output capture as soon as the reply is in, so messages from failed
  // expectations below are still shown.
  auto res = [&] {
    testsupport::OutputCapture quiet;
    return srv_.Client()->Get("/throw");
  }();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  // The failure empties the body but keeps the cross-origin headers, so a browser page can still
  // read the status.
  EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_THAT(AccessLines(), IsEmpty());
}

TEST(ResultTest, EnvelopeShapes) {
  // Extra fields are merged into "custom" and win over the standard ones: {"code", 7} replaces the
  // 1 of a success. The outer "status" stays 200 even for a failure, so clients must look at
  // custom.code.
  struct Case {
    std::string name;
    server::BGJsonResult result;
    std::string wire;
  } cases[] = {
      {"plain success", server::SuccessResult(),
       R"({"custom":{"code":1,"text":"success"},"status":{"code":200,"text":"success"}})"},
      {"success with data", server::SuccessResult({{"version", "2.3.1"}}),
       R"({"custom":{"code":1,"text":"success","version":"2.3.1"},"status":{"code":200,"text":"success"}})"},
      {"extra keys sort between", server::SuccessResult({{"mac", "aa:bb"}}),
       R"({"custom":{"code":1,"mac":"aa:bb","text":"success"},"status":{"code":200,"text":"success"}})"},
      {"failure escapes", server::ErrorResult("a&b<c>"),
       R"({"custom":{"code":-1,"text":"a\u0026b\u003cc\u003e"},"status":{"code":200,"text":"success"}})"},
      {"extra replaces code", server::SuccessResult({{"code", 7}}),
       R"({"custom":{"code":7,"text":"success"},"status":{"code":200,"text":"success"}})"},
      {"new result", server::NewJsonResult(3, "t", {{"err", "EOF"}}),
       R"({"custom":{"code":3,"err":"EOF","text":"t"},"status":{"code":200,"text":"success"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::json::Dump(c.result), c.wire);
  }
}

}  // namespace
