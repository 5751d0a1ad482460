// The three listeners of the agent bound to one address over one installation root, and the
// routes the trust tests send to them, for the tests of who may drive the agent.
//
//   trusttest::Listeners l("127.0.0.1", /*trusted=*/true);
//   std::string raw = l.Send(trusttest::Routes()[2], "http://evil.example", "127.0.0.1", body);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "console_fixture.h"
#include "server/launch_api.h"
#include "server/listener.h"
#include "server/video_bridge.h"
#include "server/web_console.h"
#include "support/admin_account.h"
#include "support/http_client.h"
#include "support/listener_harness.h"
#include "support/support.h"
#include "util/testing.h"

namespace trusttest {

using listenertest::Served;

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

inline const std::vector<Route>& Routes() {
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
    return testsupport::RawExchange(Port(r.listener), req + "\r\n" + body,
                                    std::chrono::milliseconds(5000), address_);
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

}  // namespace trusttest
