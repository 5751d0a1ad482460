// The fixture of the meeting-client update tests: a fake platform on a test address that answers
// the update check and serves a package, with the installation root and the client's fixed paths
// moved into temporary directories. Shared by update_test.cc and signed_update_test.cc.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "business/meeting_client.h"
#include "business/update.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/testing.h"
#include "status/agent_state.h"
#include "status/testing.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/netns.h"
#include "support/support.h"
#include "support/zip_maker.h"
#include "util/location.h"
#include "util/testing.h"

namespace business {

using testsupport::FakeServer;
using testsupport::OutputCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

using testsupport::makeZip;
using testsupport::ZipEntry;

inline std::string Answer(const std::string& custom, const std::string& status = R"({"code":1})") {
  return R"({"custom":)" + custom + R"(,"status":)" + status + "}";
}

class UpdateTest : public ::testing::Test {
 protected:
  static constexpr const char* kCheckPath = "/oriq/page/rest/videomeeting/IsUpdate";

  void SetUp() override {
    // The platform must count as trusted, and loopback never does.
    host_ = testsupport::TestPlatformAddress();
    if (host_.empty()) GTEST_SKIP() << "cannot add a test address to lo here";
    config::Config cfg = config::NewConfig();
    cfg.TrustedHosts = host_;
    config::SetAppConfigForTesting(cfg);
    util::SetInstallRootForTesting(root_.path());
    util::SetClientPathPrefixForTesting(prefix_.path());
    appDir_ = business::meeting_client::AppDirectory();
    WriteFile(appDir_ + "/package.json", R"({"name":"client","version":"3.2.1"})");
    WriteFile(appDir_ + "/a.txt", "old a");
    WriteFile(appDir_ + "/keep.txt", "kept");

    platform_.Post(kCheckPath,
                   [this](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
                     std::lock_guard<std::mutex> lock(mu_);
                     checks_.push_back(req.body);
                     contentType_ = req.Header("Content-Type");
                     res.SetContent(answer_, "application/json");
                   });
    platform_.Get("/pkg.zip",
                  [this](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
                    std::lock_guard<std::mutex> lock(mu_);
                    ++downloads_;
                    if (!disposition_.empty()) res.SetHeader("Content-Disposition", disposition_);
                    res.status = packageStatus_;
                    if (truncated_) {
                      // Announces the whole package, sends half of it, then drops the connection.
                      res.SetContent(package_.substr(0, package_.size() / 2), "application/zip");
                      res.announcedLength = package_.size();
                      return;
                    }
                    res.SetContent(package_, "application/zip");
                  });
    ASSERT_TRUE(platform_.StartOn(host_));
    package_ = makeZip(scratch_, {{"a.txt", "new a"}, {"sub/b.txt", "new b"}});
  }

  void TearDown() override {
    config::SetAppConfigForTesting(config::NewConfig());
    util::SetInstallRootForTesting(std::nullopt);
    util::SetClientPathPrefixForTesting(std::nullopt);
    util::SetDiskReserveForTesting(std::nullopt);
    util::SetAvailableDiskForTesting(std::nullopt);
  }

  std::string PackageUrl() const { return platform_.Url() + "/pkg.zip"; }
  std::string DueAnswer() const {
    return Answer(R"({"url":")" + PackageUrl() + R"(","attachsize":"1024"})");
  }
  std::string PlatformAddress() const { return platform_.Url() + "/oriq/page?room=1?x=2"; }

  void Run(const std::string& address) {
    OutputCapture cap;
    AutoUpdateMeet(address);
    cap.Stop();
    out_ = cap.out();
    err_ = cap.err();
  }

  int Checks() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(checks_.size());
  }
  int Downloads() {
    std::lock_guard<std::mutex> lock(mu_);
    return downloads_;
  }

  std::string host_;
  TempDir root_;
  TempDir prefix_;
  TempDir scratch_;
  std::string appDir_;

  std::mutex mu_;
  std::vector<std::string> checks_;
  std::string contentType_;
  std::string answer_;
  int downloads_ = 0;
  std::string package_;
  std::string disposition_;
  int packageStatus_ = 200;
  bool truncated_ = false;

  std::string out_;
  std::string err_;
  FakeServer platform_;  // last, so it stops before what its handlers use goes
};

// An update test that reads what the status record says of it, starting from an empty record.
class UpdateStatusTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    if (IsSkipped()) return;
    status::ResetForTesting();
  }
  void TearDown() override {
    status::ResetForTesting();
    UpdateTest::TearDown();
  }
};

}  // namespace business
