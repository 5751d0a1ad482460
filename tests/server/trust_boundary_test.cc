// Who may drive the agent: every listener over raw HTTP, with requests that carry the Origin of a
// trusted platform, of this computer, of another site or none, from a loopback peer and (in a
// private network namespace) from a peer that is not loopback, with the trusted host set empty and
// not empty. Forwarding headers are sent on every request and must never change an answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "console_fixture.h"
#include "server/launch_api.h"
#include "server/listener.h"
#include "support/admin_account.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/support.h"
#include "trust_fixture.h"
#include "util/files.h"
#include "util/testing.h"

namespace {

using testsupport::BodyOf;
using testsupport::RawExchange;
using testsupport::StatusOf;
using trusttest::kLaunchBody;
using trusttest::Listeners;
using trusttest::Route;
using trusttest::Routes;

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
