// Drill: the management platform is down (connections refused) when the agent starts and again
// later, each time for several passes of the maintenance cycle, and comes back. The agent must keep
// retrying its registration and keep every pass going while the platform is away, pick up all of
// its duties once it is back, and end the drill answering and holding no more memory.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "amqp_support.h"
#include "drill_support.h"
#include "support/fake_server.h"
#include "support/netns.h"
#include "support/support.h"

namespace {

using std::chrono::seconds;

constexpr const char* kRegister = "/registerdevice";
constexpr const char* kStatus = "/getCurrentStatus";
constexpr const char* kLogInfo = "/rest/videoMonitor/getUploadFileInfo";
constexpr const char* kUpdate = "/rest/videomeeting/IsUpdate";
// A status report that failed to reach the platform, one per pass.
constexpr const char* kStatusFailed = "getCurrentStatus接口异常";
constexpr int kPassesDown = 3;

// The platform's endpoints on one port of a test address (loopback is never a trusted platform)
// that can go away, refusing connections, and come back on the same port. Counts the requests each
// endpoint answered.
class Platform {
 public:
  explicit Platform(std::string host) : host_(std::move(host)), port_(testsupport::FreePort()) {}
  ~Platform() { Down(); }

  void Up() {
    server_ = std::make_unique<testsupport::FakeServer>();
    // The registration answer carries no broker user: the broker worker then ends quietly, which
    // keeps this drill about the platform.
    answer(kRegister, amqptest::answer("", "\"5672\"", "", ""));
    answer(kStatus, R"({"status":{"code":200,"text":"success"}})");
    answer(kLogInfo, R"({"custom":{"code":0},"status":{"code":200}})");
    answer(kUpdate, R"({"custom":{"url":"","attachsize":"0"},"status":{"code":0}})");
    ASSERT_TRUE(testsupport::WaitFor([&] { return server_->StartOn(host_, port_); }))
        << "port " << port_ << " could not be taken again";
  }

  void Down() { server_.reset(); }

  std::string Url() const { return "http://" + host_ + ":" + std::to_string(port_); }
  int Hits(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_[path];
  }

 private:
  void answer(const std::string& path, std::string body) {
    server_->Post(
        path, [this, path, body](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
          {
            std::lock_guard<std::mutex> lock(mu_);
            ++hits_[path];
          }
          res.SetContent(body, "application/json");
        });
  }

  std::string host_;
  int port_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
  // Last: its connection threads count into hits_.
  std::unique_ptr<testsupport::FakeServer> server_;
};

TEST(PlatformOutageDrill, EveryDutyResumesAfterPassesWithThePlatformDown) {
  std::string address = testsupport::TestPlatformAddress();
  if (address.empty()) GTEST_SKIP() << "a test address cannot be added to lo here";
  testsupport::TempDir root;
  Platform platform(address);
  // The last platform address a launch request handed in, and an installed meeting client, so the
  // log and update checks of every pass call the platform too.
  testsupport::WriteFile(root / "updateurl.txt", platform.Url() + "?clienttype=1");
  testsupport::WriteFile(root / "client/usr/lib/oriqwebclient-meeting/resources/app/package.json",
                         R"({"version":"3.2.1"})");
  // One pass: the 300-second wait becomes 3 seconds, the 20-second registration retry 0.2.
  drills::DrillAgent agent(root.path(),
                           R"("registerurl":")" + platform.Url() + R"(","uploadurl":")" +
                               platform.Url() + R"(","tokenid":"tid","tokenkey":"tkey")",
                           0.01);
  agent.Start();

  // Down from the start: registration keeps being retried, every pass keeps going.
  auto failedPasses = [&] { return drills::Count(agent.Stderr(), kStatusFailed); };
  ASSERT_TRUE(testsupport::WaitFor([&] { return failedPasses() >= kPassesDown; }, seconds(60)))
      << agent.StderrTail();
  EXPECT_TRUE(agent.AnswersTest());
  EXPECT_GE(drills::Count(agent.Stdout(), "registerdevice接口调用异常:"), kPassesDown);

  // Back: the registration goes through once, and the report, log and update checks reach it.
  platform.Up();
  auto resumed = [&](int status, int logInfo, int update) {
    return testsupport::WaitFor(
        [&] {
          return platform.Hits(kStatus) >= status && platform.Hits(kLogInfo) >= logInfo &&
                 platform.Hits(kUpdate) >= update;
        },
        seconds(60));
  };
  ASSERT_TRUE(resumed(2, 2, 2)) << agent.StderrTail();
  EXPECT_EQ(platform.Hits(kRegister), 1);
  EXPECT_NE(agent.Stderr().find("INFO - rabbitmq host:,port:5672,username:,pass:******\n"),
            std::string::npos);
  const long idleRss = agent.RssKiB();

  // Down again for several passes.
  platform.Down();
  const int before = failedPasses();
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return failedPasses() >= before + kPassesDown; }, seconds(60)))
      << agent.StderrTail();
  EXPECT_TRUE(agent.AnswersTest());

  // And back for good.
  int status = platform.Hits(kStatus), logInfo = platform.Hits(kLogInfo);
  int update = platform.Hits(kUpdate);
  platform.Up();
  ASSERT_TRUE(resumed(status + 2, logInfo + 2, update + 2)) << agent.StderrTail();
  EXPECT_EQ(platform.Hits(kRegister), 1);

  agent.ExpectBackNearIdle(idleRss);
}

}  // namespace
