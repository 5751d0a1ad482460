// The launch API tests' fixture: a real loopback listener serving the launch routes, with the
// meeting client's prefix and the installation root in temporary directories and pactl replaced by
// a recording stand-in first on PATH.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "business/meeting_client.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "server/launch_api.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/listener_harness.h"
#include "support/netns.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/files.h"
#include "util/mac.h"
#include "util/path.h"
#include "util/testing.h"

namespace launchapitest {

using listenertest::RecordedCalls;
using listenertest::Served;
using listenertest::WriteRecorder;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using testsupport::LogCapture;

constexpr const char* kPassword = "S3cr3t-Pw";
constexpr const char* kSuccess =
    R"({"custom":{"code":1,"text":"success"},"status":{"code":200,"text":"success"}})";

inline std::string envelope(const std::string& custom) {
  return R"({"custom":)" + custom + R"(,"status":{"code":200,"text":"success"}})";
}

inline std::string launchBody(const std::string& serverip) {
  return util::json::Dump(util::json::Json{
      {"roomid", "R1"}, {"username", "U1"}, {"password", kPassword}, {"serverip", serverip}});
}

inline std::unique_ptr<http::Router> launchRouter() {
  auto r = server::NewHttpServerRouter();
  // Routed only by the web console; served here too so one listener covers every handler.
  r->POST("/EnterEnvironment", server::EnterEnvironment);
  r->GET("/pcmac", server::pcmacHandler);
  return r;
}

class LaunchApiTest : public ::testing::Test {
 protected:
  LaunchApiTest() {
    config::SetAppConfigForTesting(config::NewConfig());
    util::SetInstallRootForTesting(root_.path());
    util::SetClientPathPrefixForTesting(prefix_.path());
    util::SetOsNameForTesting(std::nullopt);
    standIns_.Add("pactl");
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "";
    ::setenv("PATH", standIns_.Path().c_str(), 1);
    // Only now: the listener's threads read PATH when they start a program.
    srv_ = std::make_unique<Served>(launchRouter());
    cli_ = srv_->Client();
  }
  ~LaunchApiTest() override {
    srv_.reset();
    ::setenv("PATH", oldPath_.c_str(), 1);
    util::SetOsNameForTesting(std::nullopt);
    util::SetClientPathPrefixForTesting(std::nullopt);
    util::SetInstallRootForTesting(std::nullopt);
  }

  std::string ClientProgram(bool windows = false) const {
    return business::meeting_client::ClientProgramFor(windows);
  }
  std::string UpdateUrlText() const { return testsupport::ReadFile(root_ / "updateurl.txt"); }
  bool UpdateUrlExists() const { return util::FilesIsExist(root_ / "updateurl.txt"); }

  testsupport::HttpResult Post(const std::string& path, const std::string& body,
                               const std::string& type = "application/json") {
    return cli_->Post(path, body, type);
  }

  // Waits for the n-th recorded call of a stand-in at a fixed path.
  std::vector<std::string> WaitCalls(const std::string& program, size_t n) {
    testsupport::WaitFor([&] { return RecordedCalls(program).size() >= n; });
    return RecordedCalls(program);
  }

  testsupport::TempDir root_;
  testsupport::TempDir prefix_;
  // Programs start directly unless a test says systemd runs: whether this machine's does must not
  // decide how the launches below go.
  testsupport::ScopedOverride<std::optional<bool>> systemd_{util::SetSystemdRunningForTesting,
                                                            false};
  testsupport::StandIns standIns_;
  std::string oldPath_;
  LogCapture log_;
  std::unique_ptr<Served> srv_;
  std::unique_ptr<testsupport::HttpClient> cli_;
};

}  // namespace launchapitest
