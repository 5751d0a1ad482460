#include "server/relay.h"
#include "config/testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "console_fixture.h"
#include "server/listener.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/support.h"
#include "util/mac.h"
#include "util/strings.h"

namespace server {
namespace {

// The platform's plug-in message endpoint: records each call and answers as told.
class FakePlatform : public testsupport::FakeServer {
 public:
  // The answer is set before Start(), so no request can arrive without one. ASSERT_TRUE cannot be
  // used in a constructor because it returns from the function.
  FakePlatform() {
    Answer(200, R"({"ok":true})", "application/json");
    EXPECT_TRUE(Start());
  }
};

// Members are destroyed in reverse order: client, then listener, then platform, so the relay's
// target outlives the relay.
class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    auto r = NewListenerRouter();
    r->POST("/transfermsg", transfermsgHandler);
    // The router is moved into the listener, so its routes must be added before this line.
    web_ = std::make_unique<consoletest::Served>(std::move(r));
    cli_ = web_->Client();
  }
  ~RelayTest() override { config::SetAppConfigForTesting(config::Config()); }

  // Starts from a fresh Config, so nothing set by an earlier call in the same test carries over.
  void configure(const std::string& transferUrl, long long timeoutMs = 5000) {
    config::Config cfg;
    cfg.TransferUrl = transferUrl;
    cfg.TransTimeout = timeoutMs;
    config::SetAppConfigForTesting(cfg);
  }

  FakePlatform platform_;
  std::unique_ptr<consoletest::Served> web_;
  std::unique_ptr<testsupport::HttpClient> cli_;
};

TEST_F(RelayTest, TargetDependsOnWhetherTheBaseHoldsRest) {
  std::string mac = util::GetMacAddress();
  // A base that contains "/rest/" gets only "/sendPluginMQMsg"; other bases get
  // "/rest/padv7/sendPluginMQMsg". The slash after "rest" counts, so "/app/rest/v1" is extended
  // directly while "/app/rest" gets a second "rest".
  struct Case {
    std::string base;
    std::string wantTarget;
  } cases[] = {
      {"", "/rest/padv7/sendPluginMQMsg?pcmac=" + mac},
      {"/app", "/app/rest/padv7/sendPluginMQMsg?pcmac=" + mac},
      {"/app/rest/v1", "/app/rest/v1/sendPluginMQMsg?pcmac=" + mac},
      {"/", "//rest/padv7/sendPluginMQMsg?pcmac=" + mac},                  // joined as they are
      {"/app/rest", "/app/rest/rest/padv7/sendPluginMQMsg?pcmac=" + mac},  // no "/rest/" in it
  };
  for (const auto& tc : cases) {
    configure(platform_.Url(tc.base));
    auto res = cli_->Post("/transfermsg", "m", "text/plain");
    ASSERT_TRUE(res) << tc.base;
    EXPECT_EQ(res->status, 200);
    // back() on an empty list is undefined, so stop here if no call arrived.
    ASSERT_FALSE(platform_.Requests().empty());
    EXPECT_EQ(platform_.Requests().back().target, tc.wantTarget) << tc.base;
  }
}

TEST_F(RelayTest, BodyGoesOutAndTheAnswerComesBackByteForByte) {
  configure(platform_.Url());
  // The explicit length 2 keeps the zero byte. With that byte, one that is not valid UTF-8 and the
  // percent marks, the body would change if handled as a C string, re-encoded or used as a format.
  std::string sent =
      std::string("{\"msg\":\"中文 %s %d\",\"bin\":\"") + std::string("\0\xff", 2) + "\"}";
  std::string answer = R"({"code":500,"text":"100% %s %v failed"})";
  platform_.Answer(500, answer, "application/json");
  auto res = cli_->Post("/transfermsg", sent, "application/json");
  ASSERT_TRUE(res);
  // The platform's own 500 is not passed on; only its body is.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, answer);
  EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_EQ(platform_.Requests().size(), 1u);
  EXPECT_EQ(platform_.Requests()[0].body, sent);
  EXPECT_EQ(platform_.Requests()[0].Header("Content-Type"), "text/plain");
}

TEST_F(RelayTest, FailuresAnswerTheEnvelope) {
  configure("");
  auto res = cli_->Post("/transfermsg", "m", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(
      res->body,
      R"({"custom":{"code":-1,"text":"未配置TransferUrl"},"status":{"code":200,"text":"success"}})");
  EXPECT_TRUE(platform_.Requests().empty());

  testsupport::LogCapture logs;
  // Nothing should be listening on a free port, so the connection itself fails.
  configure("http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  res = cli_->Post("/transfermsg", "m", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The error text depends on the system, so it is parsed out and looked up in the log instead of
  // being spelled out.
  util::json::OrderedJson doc;
  ASSERT_TRUE(util::json::Parse(res->body, &doc).ok()) << res->body;
  EXPECT_EQ(doc["custom"]["code"], -1);
  std::string text = doc["custom"]["text"];
  EXPECT_FALSE(text.empty());
  EXPECT_NE(logs.Text().find("ERROR - 请求失败 -> " + text), std::string::npos) << logs.Text();
}

// The platform never answers within the test: a limit read as seconds would leave the relay
// waiting past the client's own limit, and the call would fail instead of answering the envelope.
TEST_F(RelayTest, TimeLimitIsInMilliseconds) {
  configure(platform_.Url(), 100);
  platform_.Answer(200, "late", "application/json", std::chrono::seconds(60));
  // The limits must keep this order: 100 ms for the relay, 20 s for the client, 60 s for the
  // platform.
  cli_->SetTimeout(std::chrono::seconds(20));
  auto res = cli_->Post("/transfermsg", "m", "text/plain");
  ASSERT_TRUE(res) << res.error();
  EXPECT_NE(res->body.find(R"("code":-1)"), std::string::npos) << res->body;
}

TEST_F(RelayTest, LogLinesCannotBeSplitByTheBody) {
  configure(platform_.Url("/p"));
  testsupport::LogCapture logs;
  auto res = cli_->Post("/transfermsg?a=1", "line1\n2025-01-01 00:00:00.000  x.cc:1  INFO - forged",
                        "text/plain");
  ASSERT_TRUE(res);
  std::string text = logs.Text();
  EXPECT_NE(text.find("INFO - POST /transfermsg?a=1\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("INFO - > " +
                platform_.Url("/p/rest/padv7/sendPluginMQMsg?pcmac=" + util::GetMacAddress()) +
                "\n"),
      std::string::npos)
      << text;
  // The line feed is logged as the four characters \x0a, so the forged prefix stays on the line it
  // arrived in.
  EXPECT_NE(text.find("INFO - > line1\\x0a2025-01-01"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n2025-01-01 00:00:00.000"), std::string::npos) << text;
}

// A relayed request costs the daily file about a kilobyte a line whatever it carries: the body,
// and the URL are cut, also when every byte of them needs escaping.
TEST_F(RelayTest, LargeBodyAndUrlAreCutInEveryLogLine) {
  configure(platform_.Url());
  testsupport::LogCapture logs;
  const std::string body(1 << 20, '\n');
  const std::string target = "/transfermsg?q=" + std::string(32 << 10, 'x');
  constexpr int kRequests = 4;
  for (int i = 0; i < kRequests; ++i) {
    auto res = cli_->Post(target, body, "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  ASSERT_EQ(platform_.Requests().size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(platform_.Requests()[0].body, body);  // the platform still gets all of it

  // Each request writes a handful of lines (the request, the target, the body, the access line).
  EXPECT_LT(logs.Text().size(), kRequests * 8 * util::kLogValueBytes);
  for (const std::string& line : logs.Lines()) EXPECT_LT(line.size(), 3 * util::kLogValueBytes);
  std::vector<std::string> bodyLines = logs.Grep("INFO - > \\x0a");
  EXPECT_EQ(bodyLines.size(), static_cast<size_t>(kRequests));
  for (const std::string& line : bodyLines) {
    EXPECT_TRUE(line.ends_with("\\x0a…(1048576 bytes)")) << line.substr(line.size() - 40);
  }
  EXPECT_EQ(logs.Grep("POST /transfermsg?q=xxx").size(), static_cast<size_t>(kRequests));
  EXPECT_EQ(logs.Grep("(32783 bytes)").size(), static_cast<size_t>(2 * kRequests));
}

}  // namespace
}  // namespace server
