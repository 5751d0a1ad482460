#include "server/video_bridge.h"
#include "config/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <mutex>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "console_fixture.h"
#include "server/listener.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/testing.h"

namespace server {
namespace {

// Compared byte for byte with the reply, so member order and spacing count. The outer status is
// 200 in both envelopes; custom.code, -1 or 1, tells failure from success.
constexpr const char* kNotSupported =
    R"({"custom":{"code":-1,"text":"暂不支持"},"status":{"code":200,"text":"success"}})";
constexpr const char* kSuccess =
    R"({"custom":{"code":1,"text":"success"},"status":{"code":200,"text":"success"}})";

// The video bridge as the agent sees it: records each call and answers as told.
class FakeBridge : public testsupport::FakeServer {
 public:
  // The address is published once the server has started, so Url() names a server that can answer.
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  FakeBridge() {
    Answer(200, "ok", "application/octet-stream");
    EXPECT_TRUE(Start());
    util::SetVideoBridgeAddressForTesting(Url());
  }
  ~FakeBridge() { util::SetVideoBridgeAddressForTesting(std::nullopt); }
};

class VideoBridgeTest : public ::testing::Test {
 protected:
  VideoBridgeTest() {
    auto r = NewListenerRouter();
    RegisterVideoRoutes(*r);
    // The web console routes CloseForm; served here beside the bridge routes for the same checks.
    r->GET("/closeForm", CloseForm);
    r->POST("/closeForm", CloseForm);
    web_ = std::make_unique<consoletest::Served>(std::move(r));
    cli_ = web_->Client();
  }

  // Declared first, so the bridge is up and its address set before the constructor body builds the
  // router, and it is destroyed last, after the client and the served router.
  FakeBridge bridge_;
  std::unique_ptr<consoletest::Served> web_;
  std::unique_ptr<testsupport::HttpClient> cli_;
};

TEST_F(VideoBridgeTest, EachRouteForwardsOneEmptyPlainPostToItsAddress) {
  struct Case {
    const char* method;
    const char* path;
    const char* bridgePath;
  } cases[] = {
      {"POST", "/closeVideo", "/closeVideo"},
      {"POST", "/openVideo", "/openVideo"},
      {"POST", "/getVideoImage", "/getVideoImage"},
      {"GET", "/closeForm", "/quit"},
      {"POST", "/closeForm", "/quit"},
  };
  for (const auto& tc : cases) {
    // Calls pile up in the bridge over the whole loop, so each case counts from here: the third
    // starts at 2 and must end at 3. That catches a route that forwards twice or not at all.
    size_t before = bridge_.Requests().size();
    testsupport::HttpResult res =
        std::string(tc.method) == "GET"
            ? cli_->Get(std::string(tc.path) + "?x=1")
            : cli_->Post(tc.path, R"({"ignored":true})", "application/json");
    ASSERT_TRUE(res) << tc.path;
    EXPECT_EQ(res->status, 200) << tc.path;
    auto calls = bridge_.Requests();
    ASSERT_EQ(calls.size(), before + 1) << tc.path;
    EXPECT_EQ(calls.back().method, "POST");
    EXPECT_EQ(calls.back().path, tc.bridgePath);
    EXPECT_EQ(calls.back().body, "");
    EXPECT_EQ(calls.back().Header("Content-Type"), "text/plain");
  }
}

// Even a 500 counts as success, since the reply depends on the bridge answering and not on what it
// says. A failed connection, as in NoBridgeGivesNotSupported, gives the other envelope.
TEST_F(VideoBridgeTest, AnyAnswerOfTheBridgeIsSuccess) {
  bridge_.Answer(500, "broken", "application/octet-stream");
  for (const char* path : {"/closeVideo", "/openVideo", "/closeForm"}) {
    auto res = cli_->Post(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, kSuccess) << path;
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(VideoBridgeTest, ImageIsPassedOnAsTextAndPrinted) {
  struct Case {
    std::string bridgeBody;
    std::string wantReply;
  } cases[] = {
      {"", R"({"custom":{"code":1,"imageinfo":"","text":"success"},)"
           R"("status":{"code":200,"text":"success"}})"},
      {"data:image/png;base64,iV&<>\"",
       R"({"custom":{"code":1,)"
       R"("imageinfo":"data:image/png;base64,iV\u0026\u003c\u003e\"",)"
       R"("text":"success"},"status":{"code":200,"text":"success"}})"},
      // Bytes that are not UTF-8 must still give a reply that parses.
      {std::string("\x89PNG\r\n\x1a\n\xff", 9),
       "{\"custom\":{\"code\":1,\"imageinfo\":\"\xef\xbf\xbdPNG\\r\\n\\u001a\\n\xef\xbf\xbd\","
       "\"text\":\"success\"},\"status\":{\"code\":200,\"text\":\"success\"}}"},
  };
  for (const auto& tc : cases) {
    bridge_.Answer(200, tc.bridgeBody, "application/octet-stream");
    testsupport::OutputCapture out;
    auto res = cli_->Post("/getVideoImage");
    std::string printed = out.Stop();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, tc.wantReply);
    util::json::OrderedJson doc;
    EXPECT_TRUE(util::json::Parse(res->body, &doc).ok()) << res->body;
    // One console line, whatever the bridge sent.
    EXPECT_NE(printed.find("image:" + util::EscapeControl(tc.bridgeBody) + "\n"), std::string::npos)
        << printed;
  }
}

TEST_F(VideoBridgeTest, RoutesArePostOnly) {
  for (const char* path : {"/closeVideo", "/openVideo", "/getVideoImage"}) {
    auto res = cli_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found");
  }
  // Each test has its own bridge, so an empty list proves that none of the refused GETs was
  // forwarded.
  EXPECT_TRUE(bridge_.Requests().empty());
}

TEST(VideoBridgeDownTest, NoBridgeGivesNotSupported) {
  // A port that nothing listens on.
  testsupport::ScopedOverride bridge(util::SetVideoBridgeAddressForTesting,
                                     "http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  auto r = NewListenerRouter();
  RegisterVideoRoutes(*r);
  r->GET("/closeForm", CloseForm);
  consoletest::Served web(std::move(r));
  auto cli = web.Client();
  for (const char* path : {"/closeVideo", "/openVideo", "/getVideoImage"}) {
    auto res = cli->Post(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, kNotSupported) << path;
  }
  auto res = cli->Get("/closeForm");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kNotSupported);
}

TEST(StartYQServerTest, LogsThePortThenTheListenFailure) {
  testsupport::SilentListener taken;
  config::Config cfg;
  cfg.YQPort = taken.port();
  testsupport::ScopedOverride app(config::SetAppConfigForTesting, cfg);
  testsupport::ScopedOverride host(util::SetListenHostForTesting, "127.0.0.1");
  testsupport::ScopedOverride scale(util::SetTimerScaleForTesting, 0.01);
  testsupport::LogCapture logs;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    StartYQServer();  // keeps retrying while the port is taken, until stopped
    done = true;
  });
  // Kept in a variable and asserted after the join: leaving the test here with the thread still
  // joinable would call std::terminate.
  bool told = testsupport::WaitFor([&] { return !logs.Grep("ERROR - ").empty(); });
  EXPECT_TRUE(testsupport::WaitFor([&] {
    StopListener("videobridge");
    return done.load();
  }));
  worker.join();
  ASSERT_TRUE(told);
  std::string text = logs.Text();
  size_t started = text.find("INFO - 启动 云签 Server suc,端口：" + std::to_string(taken.port()));
  size_t failed = text.find("ERROR - 启动 HTTP Server 失败 -> ");
  ASSERT_NE(started, std::string::npos) << text;
  ASSERT_NE(failed, std::string::npos) << text;
  EXPECT_LT(started, failed);
  // The search starts at the failure line because the start line already holds the port and would
  // match.
  EXPECT_NE(text.find(std::to_string(taken.port()), failed), std::string::npos) << text;
}

}  // namespace
}  // namespace server
