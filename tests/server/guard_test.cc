// The gates of server/guard.h: the one every listener installs, seen on the agent's listeners and
// on a router of stand-in routes, and the console pages' own, down to their host and origin rules.
#include "server/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "server/listener.h"
#include "support/admin_account.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/listener_harness.h"
#include "support/support.h"
#include "trust_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::BodyOf;
using testsupport::LogCapture;
using testsupport::RawExchange;
using testsupport::StatusOf;
using trusttest::kLaunch;
using trusttest::kLaunchBody;
using trusttest::kTrustedForm;
using trusttest::kVideo;
using trusttest::kWeb;
using trusttest::Listener;
using trusttest::Listeners;
using trusttest::Route;
using trusttest::Routes;

TEST(GuardTest, RefusalsAreStillLogged) {
  Listeners l("127.0.0.1", true);
  LogCapture log;
  const Route& launch = Routes()[2];
  std::string raw = l.Send(launch, "http://evil.example", "127.0.0.1", kLaunchBody);
  ASSERT_EQ(StatusOf(raw), 403) << raw;
  // The status field shows only 200 and 404; the client address is the forwarded one, as before.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !log.Grep("| /OpenNewClient").empty(); }));
  std::vector<std::string> lines = log.Grep("| /OpenNewClient");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[HTTP] "));
  EXPECT_THAT(lines[0], HasSubstr("|| "));
  EXPECT_THAT(log.Text(), Not(HasSubstr("视频会议参数")));

  // A pre-flight that is refused is logged too, unlike one that is answered.
  const Route& preflight = Routes()[1];
  raw = l.Send(preflight, "null", "127.0.0.1", "");
  ASSERT_EQ(StatusOf(raw), 403) << raw;
  EXPECT_TRUE(testsupport::WaitFor([&] { return log.Grep("| /OpenNewClient").size() == 2; }));
  raw = l.Send(preflight, "http://platform.example", "127.0.0.1", "");
  ASSERT_EQ(StatusOf(raw), 200) << raw;
  EXPECT_EQ(log.Grep("| /OpenNewClient").size(), 2u);
}

TEST(GuardTest, EverySettingsAnswerStaysOutOfFramesAndCaches) {
  Listeners l("127.0.0.1", true);
  struct Case {
    const char* name;
    std::string method, path, extraHeaders;
    int want;
  } cases[] = {
      {"page", "GET", "/", "", 200},
      {"config", "GET", "/config", "", 200},
      {"check", "GET", "/check", "", 200},
      {"save", "POST", "/updateConf", "", 200},
      {"rebinding host", "GET", "/config", "Host: evil.example\r\n", 403},
      {"foreign save", "POST", "/updateConf", "Referer: http://localhost:1/\r\n", 403},
      {"untrusted origin", "GET", "/check", "Origin: http://evil.example\r\n", 403},
      {"untrusted origin, save", "POST", "/updateConf", "Origin: null\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host =
        c.extraHeaders.rfind("Host:", 0) == 0 ? "" : "Host: " + l.Self(kWeb) + "\r\n";
    std::string body =
        c.method == "POST" ? std::string(testsupport::kSettingsNumbers) + "&" + kTrustedForm : "";
    std::string req = c.method + " " + c.path + " HTTP/1.1\r\n" + host + c.extraHeaders +
                      "Authorization: " + testsupport::TestAdmin().Authorization() +
                      "\r\nConnection: close\r\n";
    if (c.method == "POST") {
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    }
    std::string raw = RawExchange(l.Port(kWeb), req + "\r\n" + body);
    EXPECT_EQ(StatusOf(raw), c.want) << raw;
    EXPECT_THAT(raw, HasSubstr("Content-Security-Policy: frame-ancestors 'none'\r\n"));
    EXPECT_THAT(raw, HasSubstr("X-Frame-Options: DENY\r\n"));
    EXPECT_THAT(raw, HasSubstr("X-Content-Type-Options: nosniff\r\n"));
    EXPECT_THAT(raw, HasSubstr("Cache-Control: no-store\r\n"));
  }
}

// Images, scripts and navigations carry no Origin; the browser still says who sent them.
TEST(GuardTest, RequestsWithoutOriginAreJudgedByFetchMetadata) {
  for (bool trusted : {false, true}) {
    Listeners l("127.0.0.1", trusted);
    struct Case {
      const char* name;
      std::string headers;
      bool answered;
    } cases[] = {
        {"a tool: no Origin, no Sec-Fetch-Site", "", true},
        {"typed into the address bar", "Sec-Fetch-Site: none\r\n", true},
        {"this computer's own page", "Sec-Fetch-Site: same-origin\r\n", true},
        {"<img> on another site", "Sec-Fetch-Site: cross-site\r\n", false},
        {"<img> on another site, Referer kept",
         "Sec-Fetch-Site: cross-site\r\nReferer: http://evil.example/page\r\n", false},
        {"a sibling site", "Sec-Fetch-Site: same-site\r\nReferer: http://evil.localhost/\r\n",
         false},
        {"letter case", "Sec-Fetch-Site: Cross-Site\r\n", false},
        {"a page of this computer on another port",
         "Sec-Fetch-Site: same-site\r\nReferer: http://127.0.0.1:8000/x\r\n", true},
        {"a trusted platform's page",
         "Sec-Fetch-Site: cross-site\r\nReferer: http://platform.example/meet\r\n", trusted},
        {"an Origin decides where there is one",
         "Sec-Fetch-Site: cross-site\r\nOrigin: http://localhost:9\r\n", true},
    };
    for (const auto& c : cases) {
      for (const char* path : {"/pcmac", "/closeForm"}) {
        SCOPED_TRACE(std::string(trusted ? "trusted set, " : "empty set, ") + c.name + " " + path);
        std::string raw = RawExchange(
            l.Port(kWeb), std::string("GET ") + path + " HTTP/1.1\r\nHost: " + l.Self(kWeb) +
                              "\r\nConnection: close\r\n" + c.headers + "\r\n");
        if (c.answered) {
          EXPECT_NE(StatusOf(raw), 403) << raw;
        } else {
          EXPECT_EQ(StatusOf(raw), 403) << raw;
          EXPECT_EQ(BodyOf(raw), "") << raw;
        }
      }
    }
  }
}

// A DNS-rebinding page reaches a listener under its own name; every listener refuses that Host.
TEST(GuardTest, EveryListenerAnswersOnlyNamesOfThisComputer) {
  Listeners l("127.0.0.1", true);
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  std::string upper = own;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string hostLine;
    bool answered;
  } cases[] = {
      {"Host: 127.0.0.1\r\n", true},
      {"Host: localhost:1234\r\n", true},
      {"Host: [::1]:80\r\n", true},
      {"Host: 10.0.0.7\r\n", true},
      {"Host: " + upper + ":30222\r\n", true},
      {"", true},  // no Host at all: not a browser
      {"Host: evil.example\r\n", false},
      {"Host: localhost.evil.example\r\n", false},
      {"Host: " + std::string(own) + ".evil.example\r\n", false},
      {"Host: bad host\r\n", false},
  };
  const std::vector<std::pair<Listener, std::string>> routes = {
      {kLaunch, "/test"}, {kVideo, "/nowhere"}, {kWeb, "/pcmac"}};
  for (const auto& c : cases) {
    for (const auto& [listener, path] : routes) {
      SCOPED_TRACE(c.hostLine + path);
      // Closed after the reply, as HTTP/1.0 is: the exchange ends there, not after a quiet second.
      std::string version = c.hostLine.empty() ? "HTTP/1.0" : "HTTP/1.1";
      std::string close = c.hostLine.empty() ? "" : "Connection: close\r\n";
      std::string raw = RawExchange(
          l.Port(listener), "GET " + path + " " + version + "\r\n" + c.hostLine + close + "\r\n");
      if (c.answered) {
        EXPECT_NE(StatusOf(raw), 403) << raw;
      } else {
        EXPECT_EQ(StatusOf(raw), 403) << raw;
      }
    }
  }
}

TEST(GuardOriginTest, LocalHostHeadersAreAddressesAndLocalhost) {
  struct Case {
    const char* host;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:40222", true},
      {"localhost", true},
      {"localhost:1", true},
      {"[::1]:80", true},
      {"192.168.1.20", true},
      {"evil.example", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io", false},
      {"127.1", false},
      {"[::1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:99999", false},
      {"", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(server::guard::IsLocalHostHeader(tc.host), tc.local) << tc.host;
  }
}

TEST(GuardOriginTest, SameOriginNeedsTheSameHostAndPort) {
  struct Case {
    const char* from;
    const char* host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:40222", "127.0.0.1:40222", true},
      {"HTTP://127.0.0.1:40222", "127.0.0.1:40222", true},
      {"http://127.0.0.1:40222/config?x=1", "127.0.0.1:40222", true},
      {"http://127.0.0.1", "127.0.0.1", true},  // both on port 80
      {"http://127.0.0.1:80", "127.0.0.1", true},
      {"http://127.0.0.1", "127.0.0.1:40222", false},
      {"http://127.0.0.1:1", "127.0.0.1:40222", false},
      {"http://localhost:40222", "127.0.0.1:40222", false},
      {"http://evil.example:40222", "127.0.0.1:40222", false},
      {"http://127.0.0.1:40222@evil.example/", "127.0.0.1:40222", false},
      {"null", "127.0.0.1:40222", false},
      {"", "127.0.0.1:40222", false},
      {"http://127.0.0.1:40222", "", false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(server::guard::SameOrigin(tc.from, tc.host), tc.same)
        << tc.from << " for " << tc.host;
  }
}

std::string ownHostName() {
  char own[256] = {};
  EXPECT_EQ(::gethostname(own, sizeof own - 1), 0);
  return own;
}

// A router of stand-in routes behind the listeners' set-up: what the gates answer, and whether the
// route behind them ran.
class GuardGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::SetAppConfigForTesting(config::NewConfig());
    auto r = server::NewListenerRouter();
    r->GET("/open", [this](http::Context& c) {
      ran_++;
      c.Data(200, "text/plain", "open");
    });
    r->GET("/console", [this](http::Context& c) {
      if (server::guard::RefuseConsole(c)) return;
      ran_++;
      c.Data(200, "text/plain", "console");
    });
    r->POST("/save", [this](http::Context& c) {
      if (server::guard::RefuseConsole(c, server::guard::kSave)) return;
      ran_++;
      c.Data(200, "text/plain", "saved");
    });
    srv_ = std::make_unique<listenertest::Served>(std::move(r));
    cli_ = srv_->Client();
  }
  void TearDown() override { config::SetAppConfigForTesting(config::NewConfig()); }

  std::atomic<int> ran_{0};
  std::unique_ptr<listenertest::Served> srv_;
  std::unique_ptr<testsupport::HttpClient> cli_;
};

TEST_F(GuardGateTest, TheListenerGateAnswersBeforeAnyRouteAndIsLogged) {
  struct Case {
    const char* name;
    testsupport::Headers headers;
    bool refused;
  } cases[] = {
      {"a tool", {}, false},
      {"this computer's page", {{"Origin", "http://localhost:8000"}}, false},
      {"another site's page", {{"Origin", "http://evil.example"}}, true},
      {"an opaque origin", {{"Origin", "null"}}, true},
      {"another site's image", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"a rebinding name", {{"Host", "evil.example"}}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture log;
    int before = ran_;
    auto res = cli_->Get("/open", tc.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.refused ? 403 : 200);
    EXPECT_EQ(res->body, tc.refused ? "" : "open");
    EXPECT_EQ(ran_ - before, tc.refused ? 0 : 1);
    // Cross-origin headers only where the page may read the answer; frames and caches kept out of
    // every refusal.
    EXPECT_EQ(res->HasHeader("Access-Control-Allow-Origin"), !tc.refused);
    EXPECT_EQ(res->HasHeader("X-Frame-Options"), tc.refused);
    EXPECT_EQ(res->HasHeader("Cache-Control"), tc.refused);
    EXPECT_EQ(log.Grep("| /open").size(), 1u);
  }
}

TEST_F(GuardGateTest, ConsoleRoutesAnswerOnlyTheirOwnPages) {
  std::string self = "http://" + srv_->host();
  struct Case {
    const char* name;
    testsupport::Headers headers;
    int view, save;
  } cases[] = {
      {"no origin, no referer", {}, 200, 200},
      {"same origin", {{"Origin", self}}, 200, 200},
      {"typed or bookmarked", {{"Sec-Fetch-Site", "none"}}, 200, 200},
      {"our own page", {{"Sec-Fetch-Site", "Same-Origin"}}, 200, 200},
      // A link followed from another page: only a save counts its Referer.
      {"referer of another page", {{"Referer", "http://localhost:1/"}}, 200, 403},
      {"same referer", {{"Referer", self + "/config"}}, 200, 200},
      {"origin wins over referer", {{"Origin", "http://127.0.0.1:1"}, {"Referer", self}}, 403, 403},
      {"this computer, other port", {{"Origin", "http://127.0.0.1:1"}}, 403, 403},
      {"localhost is another origin",
       {{"Origin", "http://localhost:" + std::to_string(srv_->port())}},
       403,
       403},
      {"unknown fetch site", {{"Sec-Fetch-Site", "something-new"}}, 403, 403},
      {"a name of this computer", {{"Host", "LocalHost"}}, 200, 200},
      // The listener's gate lets this computer's host name pass; its console pages do not.
      {"this computer's host name", {{"Host", ownHostName()}}, 403, 403},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int before = ran_;
    auto view = cli_->Get("/console", tc.headers);
    auto save = cli_->Post("/save", tc.headers, "", "text/plain");
    ASSERT_TRUE(view);
    ASSERT_TRUE(save);
    EXPECT_EQ(view->status, tc.view);
    EXPECT_EQ(save->status, tc.save);
    EXPECT_EQ(ran_ - before, (tc.view == 200) + (tc.save == 200));
    for (const auto* res : {&*view, &*save}) {
      if (res->status == 403) {
        EXPECT_EQ(res->body, "403 forbidden");
      }
      EXPECT_EQ(res->Header("Content-Security-Policy"), "frame-ancestors 'none'");
      EXPECT_EQ(res->Header("X-Frame-Options"), "DENY");
      EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(res->Header("Cache-Control"), "no-store");
      // Past the listener's gate, so readable like any answer of the listener.
      EXPECT_EQ(res->Header("Access-Control-Allow-Origin"), "*");
    }
  }
}

}  // namespace
