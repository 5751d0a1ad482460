// A router's set-up and its ways of being served: the middleware chain, templates, listening,
// and the transport serving one open connection on the calling thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/router.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/listener_harness.h"
#include "support/support.h"
#include "util/json.h"

namespace {

using listenertest::Served;
using ::testing::HasSubstr;
using testsupport::StatusOf;

TEST(RouterChainTest, MiddlewareRunsAroundTheRestAndCanStopIt) {
  // Written on the listener's threads, read here once the reply is in.
  struct Trace {
    std::mutex mu;
    std::vector<std::string> lines;
    void Add(std::string line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(std::move(line));
    }
    std::vector<std::string> Take() {
      std::lock_guard<std::mutex> lock(mu);
      return std::exchange(lines, {});
    }
  };
  auto trace = std::make_shared<Trace>();
  http::SetReleaseMode();
  auto r = std::make_unique<http::Router>();
  r->Use([trace](http::Context& c) {
    trace->Add("outer before");
    c.Next();
    trace->Add("outer after " + std::to_string(c.ResponseStatus()));
  });
  r->Use([trace](http::Context& c) {
    if (c.GetHeader("X-Stop") == "1") {
      trace->Add("stopped");
      c.AbortWithStatus(401);
      return;
    }
    trace->Add("inner");  // runs the rest when it returns
  });
  r->GET("/h", [trace](http::Context& c) {
    trace->Add("handler");
    c.Data(201, "text/plain", "made");
  });
  Served srv(std::move(r));
  auto cli = srv.Client();

  auto res = cli->Get("/h");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(trace->Take(),
            (std::vector<std::string>{"outer before", "inner", "handler", "outer after 201"}));

  res = cli->Get("/h", {{"X-Stop", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(trace->Take(),
            (std::vector<std::string>{"outer before", "stopped", "outer after 401"}));

  // Unknown paths pass the middleware too, which sees the 404 already.
  res = cli->Get("/none");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(trace->Take(), (std::vector<std::string>{"outer before", "inner", "outer after 404"}));
}

TEST(RouterTemplateTest, HtmlIsRenderedFromLoadedTemplatesWithEscaping) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "page.html",
                         "<p>{{settings.Name}}|{{settings.Port}}|{{#settings.On}}on{{/settings.On}}"
                         "{{^settings.Off}}off{{/settings.Off}}</p>");
  http::SetReleaseMode();
  auto r = std::make_unique<http::Router>();
  ASSERT_TRUE(r->LoadHTMLGlob(dir.path() + "/*").ok());
  r->GET("/page", [](http::Context& c) {
    c.HTML(200, "page.html",
           {{"settings", {{"Name", "<b>&\"x'"}, {"Port", 30222}, {"On", true}, {"Off", false}}}});
  });
  r->GET("/missing", [](http::Context& c) { c.HTML(200, "nope.html", nullptr); });
  Served srv(std::move(r));
  auto cli = srv.Client();

  auto res = cli->Get("/page");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res->body, "<p>&lt;b&gt;&amp;&quot;x&apos;|30222|onoff</p>");

  {
    testsupport::OutputCapture quiet;
    res = cli->Get("/missing");
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
}

TEST(RouterTemplateTest, LoadingFailsWithoutFilesOrOnABrokenTemplate) {
  testsupport::TempDir dir;
  http::SetReleaseMode();
  http::Router r;
  EXPECT_FALSE(r.LoadHTMLGlob(dir.path() + "/*").ok());
  testsupport::WriteFile(dir / "bad.html", "{{#open}} never closed");
  util::Status st = r.LoadHTMLGlob(dir.path() + "/*");
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("bad.html"));
}

TEST(RouterRunTest, ListeningOnATakenPortFailsWithTheReason) {
  http::SetReleaseMode();
  auto first = std::make_unique<http::Router>();
  Served srv(std::move(first));
  http::Router second;
  util::Status st = second.Run({"127.0.0.1"}, srv.port());
  EXPECT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr(std::to_string(srv.port())));
  EXPECT_THAT(st.message(), HasSubstr("in use"));
}

TEST(TransportServeConnectionTest, ASocketpairIsServedByTheSameParser) {
  auto r = std::make_unique<http::Router>();
  r->POST("/len",
          [](http::Context& c) { c.Data(200, "text/plain", std::to_string(c.Body().size())); });
  std::string replies = listenertest::ServeOverSocketPair(
      *r,
      "POST /len HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
      "POST /len HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_EQ(StatusOf(replies), 200);
  EXPECT_THAT(replies, HasSubstr("\r\n\r\n3HTTP/1.1 400 Bad Request"));
}

}  // namespace
