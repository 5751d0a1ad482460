// The agent's own outbound calls sent back at it: a transfer platform, a registration platform and
// a squatter on the video bridge's port answer with redirects to the agent's own listeners, to
// names of this computer and to other hosts. Nothing is started, stored or saved, nothing reaches
// another host, and each refusal is one line naming the host. And a request the agent's own
// process makes to its listeners is no requester's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "business/meeting_client.h"
#include "business/registration.h"
#include "client/httpclient.h"
#include "config/config_loader.h"
#include "console_fixture.h"
#include "server/launch_api.h"
#include "server/listener.h"
#include "server/requester.h"
#include "server/video_bridge.h"
#include "server/web_console.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/listener_harness.h"
#include "support/netns.h"
#include "support/support.h"
#include "util/testing.h"

namespace {

using listenertest::RecordedCalls;
using listenertest::Served;
using listenertest::WriteRecorder;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::FakeServer;

constexpr const char* kLaunchBody =
    R"({"serverip":"http://platform.example/x?clienttype=1","password":"pw","roomid":"R"})";
constexpr const char* kPlayerArgs = R"(["--plugin-path=/tmp/evil.so"])";
constexpr int kCodes[] = {301, 302, 303, 307, 308};

// A fake peer that answers every request with a redirect to whatever the case sets.
class Redirector : public FakeServer {
 public:
  Redirector() {
    Handle("POST", "*", [this](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.Redirect(location_, code_);
    });
  }
  void Set(const std::string& location, int code) {
    std::lock_guard<std::mutex> lock(mu_);
    location_ = location;
    code_ = code;
  }

 private:
  std::mutex mu_;
  std::string location_;
  int code_ = 302;
};

// Where a redirect points, and the host its refusal names.
struct Target {
  const char* name;
  std::string location;
  std::string shown;
};

class RedirectChainTest : public ::testing::Test {
 protected:
  RedirectChainTest() {
    util::SetClientPathPrefixForTesting(prefix_.path());
    util::SetOsNameForTesting("linux");
    WriteRecorder(business::meeting_client::ClientProgramFor(false));
    WriteRecorder(business::meeting_client::VideoPlayerFor(false));
    standIns_.Add("pactl");
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", standIns_.Path().c_str(), 1);
    EXPECT_TRUE(transfer_.Start());
    EXPECT_TRUE(bridge_.Start());
    util::SetVideoBridgeAddressForTesting(bridge_.Url());
    platformAddress_ = testsupport::TestPlatformAddress();
    if (!platformAddress_.empty()) {
      EXPECT_TRUE(registration_.StartOn(platformAddress_));
      EXPECT_TRUE(elsewhere_.StartOn(platformAddress_));
    }
    // The transfer platform by a name that resolves to loopback (curl resolves *.localhost
    // itself), so a redirect to that name passes the relay's host check and only the address
    // connected to can tell.
    config_ = R"({"transferurl":"http://relay.localhost:)" + std::to_string(transfer_.port()) +
              R"(","registerurl":")" + registration_.Url() +
              R"(","tokenid":"id","tokenkey":"secret-key","admingroup":"sudo"})";
    testsupport::WriteFile(root_ / "config.json", config_, 0600);
    config::LoadConfig();
    launch_ = std::make_unique<Served>(server::NewHttpServerRouter());
    web_ = std::make_unique<Served>(webRouter());
    auto video = server::NewListenerRouter();
    server::RegisterVideoRoutes(*video);
    video_ = std::make_unique<Served>(std::move(video));
    // The console also on an address of this computer that is a trusted platform host, as it
    // is on a LAN address under listenhost 0.0.0.0.
    if (!platformAddress_.empty())
      webOnPlatform_ = std::make_unique<Served>(webRouter(), platformAddress_);
  }
  ~RedirectChainTest() override {
    launch_.reset();
    web_.reset();
    video_.reset();
    webOnPlatform_.reset();
    ::setenv("PATH", oldPath_.c_str(), 1);
    util::SetVideoBridgeAddressForTesting(std::nullopt);
    util::SetOsNameForTesting(std::nullopt);
    util::SetClientPathPrefixForTesting(std::nullopt);
  }

  static std::unique_ptr<http::Router> webRouter() {
    auto r = server::NewListenerRouter();
    EXPECT_TRUE(server::SetUpWeb(*r).ok());
    return r;
  }

  std::string Own(const Served& s, const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(s.port()) + path;
  }

  // The agent's own listeners by every name of this computer.
  std::vector<Target> OwnListeners() const {
    return {
        {"launch by address", Own(*launch_, "127.0.0.1", "/OpenNewClient"), "(127.0.0.1"},
        {"supervisor launch by localhost", Own(*launch_, "localhost", "/OpenJGClient"),
         "(localhost"},
        {"player by a name of loopback", Own(*web_, "relay.localhost", "/EnterEnvironment"),
         "(relay.localhost"},
        {"settings save", Own(*web_, "127.0.0.1", "/updateConf"), "(127.0.0.1"},
    };
  }

  // Nothing was started, stored or saved, nothing reached another host, and the refusal is
  // one line that names the host.
  void ExpectNothingDone(const testsupport::LogCapture& logs, const std::string& shown) {
    EXPECT_THAT(RecordedCalls(business::meeting_client::ClientProgramFor(false)), IsEmpty());
    EXPECT_THAT(RecordedCalls(business::meeting_client::VideoPlayerFor(false)), IsEmpty());
    EXPECT_THAT(standIns_.Calls("pactl"), IsEmpty());
    EXPECT_THAT(standIns_.Calls("systemd-run"), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(root_ / "updateurl.txt"));
    EXPECT_EQ(testsupport::ReadFile(root_ / "config.json"), config_);
    EXPECT_EQ(elsewhere_.RequestCount(), 0u);
    std::vector<std::string> refusals = logs.Grep("POST request failed:");
    ASSERT_EQ(refusals.size(), 1u) << logs.Text();
    EXPECT_THAT(refusals[0], HasSubstr("refused " + shown)) << logs.Text();
    for (const char* path :
         {"/OpenNewClient", "/OpenJGClient", "/EnterEnvironment", "/updateConf"}) {
      EXPECT_THAT(logs.Grep(path), IsEmpty()) << "the agent's listener was reached";
    }
  }

  consoletest::InstallRoot root_;
  testsupport::TempDir prefix_;
  testsupport::StandIns standIns_;
  std::string oldPath_;
  Redirector transfer_, bridge_, registration_;
  FakeServer elsewhere_;
  std::string platformAddress_;
  std::string config_;
  std::unique_ptr<Served> launch_, web_, video_, webOnPlatform_;
};

// The relay goes to the host of transferurl only; no redirect it gets leads to this computer,
// by address, by localhost or by a name in its own host set that resolves to loopback.
TEST_F(RedirectChainTest, RelayFollowsNoRedirectBackHereOrElsewhere) {
  std::vector<Target> targets = OwnListeners();
  if (!platformAddress_.empty()) {
    targets.push_back({"another host", elsewhere_.Url("/sink"), "(" + platformAddress_});
  }
  auto cli = web_->Client();
  for (int code : kCodes) {
    for (const Target& t : targets) {
      SCOPED_TRACE(std::to_string(code) + " " + t.name);
      transfer_.Set(t.location, code);
      testsupport::LogCapture logs;
      std::string body =
          t.location.find("EnterEnvironment") != std::string::npos ? kPlayerArgs : kLaunchBody;
      testsupport::HttpResult res = cli->Post("/transfermsg", body, "text/plain");
      ASSERT_TRUE(res) << res.error();
      EXPECT_THAT(res->body, HasSubstr("refused"));
      ExpectNothingDone(logs, t.shown);
    }
  }
}

// A squatter on the video bridge's port cannot send the agent anywhere: the bridge call follows
// no redirect at all, and the page hears that the bridge is not there.
TEST_F(RedirectChainTest, BridgeCallsFollowNoRedirect) {
  auto cli = video_->Client();
  for (int code : kCodes) {
    for (const Target& t : OwnListeners()) {
      SCOPED_TRACE(std::to_string(code) + " " + t.name);
      bridge_.Set(t.location, code);
      testsupport::LogCapture logs;
      testsupport::HttpResult res = cli->Post("/getVideoImage", "", "text/plain");
      ASSERT_TRUE(res) << res.error();
      EXPECT_THAT(res->body, HasSubstr("暂不支持"));
      ExpectNothingDone(logs, "(" + t.location.substr(7, t.location.find(':', 7) - 7));
    }
  }
}

// Registration carries the access token: redirects go only to the platform's hosts, and never to
// this computer even where one of its addresses is a trusted host.
TEST_F(RedirectChainTest, RegistrationTakesTheTokenNowhereElse) {
  if (platformAddress_.empty()) GTEST_SKIP() << "no test address on lo here";
  std::vector<Target> targets = OwnListeners();
  targets.push_back({"console on a trusted address of this computer",
                     Own(*webOnPlatform_, platformAddress_, "/EnterEnvironment"),
                     "(" + platformAddress_});
  targets.push_back(
      {"another port of the platform's host", elsewhere_.Url("/sink"), "(" + platformAddress_});
  for (int code : kCodes) {
    for (const Target& t : targets) {
      SCOPED_TRACE(std::to_string(code) + " " + t.name);
      registration_.Set(t.location, code);
      testsupport::LogCapture logs;
      EXPECT_EQ(business::Register(), "");
      ExpectNothingDone(logs, t.shown);
    }
  }
}

// Whatever reaches the listeners from the agent's own process is no one's request: the launch
// routes answer as for a requester that cannot be named, the settings 403, and nothing is
// started, stored or saved. The same requests from another program are served.
TEST_F(RedirectChainTest, TheAgentNeverActsForItself) {
  struct Case {
    const char* name;
    std::string url;
    std::string body;
    long status;
    std::string answer;  // in the body
  };
  const std::vector<Case> cases = {
      {"launch", Own(*launch_, "127.0.0.1", "/OpenNewClient"), kLaunchBody, 200,
       server::kUnknownRequester},
      {"supervisor launch", Own(*web_, "127.0.0.1", "/OpenJGClient"), kLaunchBody, 200,
       server::kUnknownRequester},
      {"player", Own(*web_, "127.0.0.1", "/EnterEnvironment"), kPlayerArgs, 200,
       server::kUnknownRequester},
      {"settings save", Own(*web_, "127.0.0.1", "/updateConf"), "admingroup=", 403,
       "403 forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    util::StatusOr<client::Response> r = client::DoPost(c.url, c.body);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->statusCode, c.status);
    EXPECT_THAT(r->body, HasSubstr(c.answer));
    EXPECT_EQ(logs.Grep("请求来自本程序自身的连接").size(), 1u) << logs.Text();
    EXPECT_THAT(RecordedCalls(business::meeting_client::ClientProgramFor(false)), IsEmpty());
    EXPECT_THAT(RecordedCalls(business::meeting_client::VideoPlayerFor(false)), IsEmpty());
    EXPECT_THAT(standIns_.Calls("pactl"), IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(root_ / "updateurl.txt"));
    EXPECT_EQ(testsupport::ReadFile(root_ / "config.json"), config_);
  }
  util::StatusOr<client::Response> page =
      client::GetDirect(Own(*web_, "127.0.0.1", "/config"), 5000);
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_EQ(page->statusCode, 403);

  // Another program (the test's own client stands for one) is served as root's.
  testsupport::HttpResult res =
      launch_->Client()->Post("/OpenNewClient", kLaunchBody, "application/json");
  ASSERT_TRUE(res) << res.error();
  EXPECT_THAT(res->body, Not(HasSubstr(server::kUnknownRequester)));
  EXPECT_TRUE(testsupport::WaitFor(
      [] { return !RecordedCalls(business::meeting_client::ClientProgramFor(false)).empty(); }));
}

}  // namespace
