// Who may drive the agent: every listener over raw HTTP, with requests that carry the Origin of a
// trusted platform, of this computer, of another site or none, from a loopback peer and (in a
// private network namespace) from a peer that is not loopback, with the trusted host set empty and
// not empty. Forwarding headers are sent on every request and must never change an answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "console_fixture.h"
#include "listener_harness.h"
#include "server/launch_api.h"
#include "server/listener.h"
#include "server/settings_pages.h"
#include "server/video_bridge.h"
#include "server/web_console.h"
#include "support/admin_account.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/support.h"
#include "util/files.h"
#include "util/testing.h"

namespace {

using listenertest::Served;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::BodyOf;
using testsupport::LogCapture;
using testsupport::RawExchange;
using testsupport::StatusOf;

// registerurl makes platform.example trusted; trustedhosts adds other.example (port ignored).
constexpr const char* kTrustedConfig =
    R"({"registerurl":"http://platform.example/base","trustedhosts":" Other.Example:9000 ,"})";
// Saves name the administrators' group too: a save without it leaves the settings to root.
constexpr const char* kTrustedForm =
    "admingroup=sudo&registerurl=http%3A%2F%2Fplatform.example%2Fbase"
    "&trustedhosts=Other.Example%3A9000&version=";
constexpr const char* kLaunchBody =
    R"({"serverip":"http://platform.example/x?clienttype=1","password":"pw"})";

enum Listener { kLaunch, kVideo, kWeb };

struct Route {
  const char* name;
  Listener listener;
  std::string method, path, body;
  int status;     // the route's own answer from this computer without Origin
  bool settings;  // a settings page: answers only this computer, same origin
};

const std::vector<Route>& Routes() {
  static const auto* routes = new std::vector<Route>{
      {"liveness", kLaunch, "GET", "/test", "", 200, false},
      {"launch pre-flight", kLaunch, "OPTIONS", "/OpenNewClient", "", 200, false},
      // A cross-site form post: text/plain needs no pre-flight.
      {"launch", kLaunch, "POST", "/OpenNewClient", kLaunchBody, 200, false},
      {"launch on the console", kWeb, "POST", "/OpenJGClient", kLaunchBody, 200, false},
      {"video bridge, unknown path", kVideo, "GET", "/nowhere", "", 404, false},
      {"video pre-flight", kVideo, "OPTIONS", "/openVideo", "", 200, false},
      {"mac address", kWeb, "GET", "/pcmac", "", 200, false},
      {"settings page", kWeb, "GET", "/config", "", 200, true},
      {"settings save", kWeb, "POST", "/updateConf", "", 200, true},
  };
  return *routes;
}

struct Origin {
  std::string value;  // "{self}" stands for the listener's own address; empty: no Origin
  bool passesGate;    // trusted or loopback, so the gate lets it through
  bool thisComputer;  // no Origin, or one of this computer: passes while nothing is trusted
};

const std::vector<Origin>& allOrigins() {
  static const auto* origins = new std::vector<Origin>{
      {"", true, true},
      {"{self}", true, true},  // decided per peer below
      {"http://platform.example:8081", true, false},
      {"HTTPS://OTHER.example", true, false},
      {"http://localhost:5555", true, true},
      {"http://127.3.2.1", true, true},
      {"http://[::1]:8080", true, true},
      {"http://evil.example", false, false},
      {"http://platform.example.evil.example", false, false},
      {"http://evilplatform.example", false, false},
      {"null", false, false},
      {"http://user@platform.example", false, false},
      {"http://10.20.30.40", false, false},
  };
  return *origins;
}

// The three listeners bound to one address, over one installation root.
class Listeners {
 public:
  Listeners(const std::string& address, bool trusted) : address_(address), trusted_(trusted) {
    prefix_ = std::make_unique<testsupport::TempDir>();  // no meeting client installed
    util::SetClientPathPrefixForTesting(prefix_->path());
    util::SetOsNameForTesting("linux");
    testsupport::WriteFile(root_ / "config.json", trusted ? kTrustedConfig : "{}", 0600);
    config::LoadConfig();
    launch_ = std::make_unique<Served>(server::NewHttpServerRouter(), address);
    auto video = server::NewListenerRouter();
    server::RegisterVideoRoutes(*video);
    video_ = std::make_unique<Served>(std::move(video), address);
    auto web = server::NewListenerRouter();
    EXPECT_TRUE(server::SetUpWeb(*web).ok());
    web_ = std::make_unique<Served>(std::move(web), address);
  }
  ~Listeners() {
    launch_.reset();
    video_.reset();
    web_.reset();
    util::SetOsNameForTesting(std::nullopt);
    util::SetClientPathPrefixForTesting(std::nullopt);
  }

  int Port(Listener l) const {
    return (l == kLaunch ? launch_ : l == kVideo ? video_ : web_)->port();
  }
  std::string Self(Listener l) const { return address_ + ":" + std::to_string(Port(l)); }
  std::string Root(const std::string& name) const { return root_ / name; }

  // One request on a connection of its own; forwarding headers claim the opposite kind of peer.
  std::string Send(const Route& r, const std::string& origin, const std::string& forwardedFor,
                   const std::string& body) const {
    std::string req = r.method + " " + r.path + " HTTP/1.1\r\nHost: " + Self(r.listener) +
                      "\r\nConnection: close\r\nX-Forwarded-For: " + forwardedFor +
                      "\r\nX-Real-IP: " + forwardedFor + "\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    if (r.settings) req += "Authorization: " + testsupport::TestAdmin().Authorization() + "\r\n";
    if (r.method == "OPTIONS") req += "Access-Control-Request-Method: POST\r\n";
    if (r.method == "POST") {
      req += std::string("Content-Type: ") +
             (r.settings ? "application/x-www-form-urlencoded" : "text/plain") +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return RawExchange(Port(r.listener), req + "\r\n" + body, std::chrono::milliseconds(5000),
                       address_);
  }

  // A save keeps what makes the set trusted, so the table's later rows see the same set.
  std::string SaveBody(int n) const {
    return std::string(testsupport::kSettingsNumbers) + "&" +
           (trusted_ ? kTrustedForm : "admingroup=sudo&version=") + "row-" + std::to_string(n);
  }

 private:
  std::string address_;
  bool trusted_;
  consoletest::InstallRoot root_;
  std::unique_ptr<testsupport::TempDir> prefix_;
  std::unique_ptr<Served> launch_, video_, web_;
};

// Every origin on every route, for one peer, with the trusted set empty and then not.
void checkTable(const std::string& address, bool peerIsLoopback) {
  for (bool trusted : {false, true}) {
    Listeners l(address, trusted);
    int row = 0;
    for (const Route& r : Routes()) {
      for (const Origin& o : allOrigins()) {
        std::string origin = o.value == "{self}" ? "http://" + l.Self(r.listener) : o.value;
        bool passesGate = o.value == "{self}" ? peerIsLoopback : o.passesGate;
        // While nothing is trusted, only this computer's pages pass.
        bool gated =
            trusted ? !passesGate : !(o.value == "{self}" ? peerIsLoopback : o.thisComputer);
        SCOPED_TRACE(std::string(trusted ? "trusted set" : "empty set") + ", " + r.name +
                     ", origin '" + origin + "'");

        ::unlink(l.Root("updateurl.txt").c_str());
        std::string configBefore = testsupport::ReadFile(l.Root("config.json"));
        std::string body = r.path == "/updateConf" ? l.SaveBody(++row) : r.body;
        std::string raw = l.Send(r, origin, peerIsLoopback ? "10.1.2.3" : "127.0.0.1", body);

        int want = r.status;
        std::string wantBody;  // checked only where it tells who answered
        if (gated) {
          want = 403;
        } else if (r.settings && (!peerIsLoopback || !(o.value.empty() || o.value == "{self}"))) {
          want = 403;
          wantBody = "403 forbidden";
        }
        EXPECT_EQ(StatusOf(raw), want) << raw;
        if (want == 403) {
          EXPECT_EQ(BodyOf(raw), wantBody) << raw;
        }
        // A refused page gets nothing it could read, and no handler ran.
        EXPECT_EQ(raw.find("Access-Control-Allow-Origin") == std::string::npos, gated) << raw;
        // A peer that is not loopback has no owner on this computer: nothing is kept for it.
        bool launched = util::FilesIsExist(l.Root("updateurl.txt"));
        EXPECT_EQ(launched, r.body == kLaunchBody && !gated && peerIsLoopback);
        bool saved = testsupport::ReadFile(l.Root("config.json")) != configBefore;
        EXPECT_EQ(saved, r.path == "/updateConf" && want == 200);
      }
    }
  }
}

TEST(TrustBoundaryTest, OriginsAndRoutesFromALoopbackPeer) { checkTable("127.0.0.1", true); }

TEST(TrustBoundaryTest, OriginsAndRoutesFromAPeerOfTheLocalNetwork) {
  testsupport::TestAdmin();  // made here: the namespace's child process cannot add accounts
  bool ran = testsupport::InPrivateNetwork([] {
    testsupport::AddLanAddress();
    // Connecting to the interface's own address makes that address the peer.
    checkTable("10.77.0.1", false);
  });
  if (!ran) GTEST_SKIP() << "private network namespaces are not permitted here (or no ip command)";
}

TEST(TrustBoundaryTest, RefusalsAreStillLogged) {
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

TEST(TrustBoundaryTest, EverySettingsAnswerStaysOutOfFramesAndCaches) {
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
TEST(TrustBoundaryTest, RequestsWithoutOriginAreJudgedByFetchMetadata) {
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
TEST(TrustBoundaryTest, EveryListenerAnswersOnlyNamesOfThisComputer) {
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
      std::string version = c.hostLine.empty() ? "HTTP/1.0" : "HTTP/1.1";
      std::string raw = RawExchange(l.Port(listener),
                                    "GET " + path + " " + version + "\r\n" + c.hostLine + "\r\n");
      if (c.answered) {
        EXPECT_NE(StatusOf(raw), 403) << raw;
      } else {
        EXPECT_EQ(StatusOf(raw), 403) << raw;
      }
    }
  }
}

// The listeners serve this computer only, unless listenhost names an address to bind instead.
TEST(TrustBoundaryTest, ListenersBindLoopbackUnlessListenhostSaysOtherwise) {
  bool ran = testsupport::InPrivateNetwork([] {
    testsupport::AddLanAddress();
    struct Case {
      const char* listenhost;
      bool lan, v4, v6;
    } cases[] = {
        {"", false, true, true},
        {"0.0.0.0", true, true, false},
        {" 10.77.0.1 ", true, false, false},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("listenhost '") + c.listenhost + "'");
      consoletest::InstallRoot root;
      testsupport::WriteFile(root / "config.json",
                             std::string(R"({"listenhost":")") + c.listenhost + R"("})", 0600);
      config::LoadConfig();
      auto r = server::NewHttpServerRouter();
      int port = testsupport::FreePort();
      util::Status result;
      std::thread serving([&] { result = server::Serve(*r, port, "launch"); });
      EXPECT_TRUE(testsupport::WaitFor([&] { return r->IsRunning(); }));
      auto answers = [port](const std::string& address) {
        return StatusOf(RawExchange(port, "GET /test HTTP/1.0\r\n\r\n",
                                    std::chrono::milliseconds(2000), address)) == 200;
      };
      EXPECT_EQ(answers("10.77.0.1"), c.lan);
      EXPECT_EQ(answers("127.0.0.1"), c.v4);
      EXPECT_EQ(answers("::1"), c.v6);
      r->Stop();
      serving.join();
    }
  });
  if (!ran) GTEST_SKIP() << "private network namespaces are not permitted here (or no ip command)";
}

}  // namespace
