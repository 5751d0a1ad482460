// The registration bootstrap on its own: what it writes into the current record, and a stop that
// cuts its retries short. The broker worker around it is tested in tests/amqp/bootstrap_test.cc.
#include "business/bootstrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "config/config_loader.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/support.h"
#include "util/testing.h"

namespace business {
namespace {

class RegisterForBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetInstallRootForTesting(root_.path());
    util::SetTimerScaleForTesting(0.001);
    platform_.Post("/registerdevice",
                   [this](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
                     ++requests_;
                     res.SetContent(answer_, "application/json");
                   });
    ASSERT_TRUE(platform_.Start());
    testsupport::WriteFile(root_ / "config.json",
                           R"({"registerurl":")" + platform_.Url() + R"(","tokenid":"t"})", 0600);
  }
  void TearDown() override {
    util::SetTimerScaleForTesting(std::nullopt);
    util::SetInstallRootForTesting(std::nullopt);
  }

  testsupport::TempDir root_;
  std::string answer_;
  std::atomic<int> requests_{0};
  testsupport::FakeServer platform_;
};

TEST_F(RegisterForBrokerTest, WritesTheBrokerSettingsOfTheAnswer) {
  answer_ = R"({"custom":{"rabbitmqusername":"u1","rabbitmqpassword":"pw-S3cret",)"
            R"("rabbitmqpc":{"rabbitip":"10.0.0.1","rabbitport":"5673"}}})";
  testsupport::LogCapture logs;
  util::StopSignal stop;
  ASSERT_TRUE(RegisterForBroker(stop)) << logs.Text();
  auto cfg = config::AppConfig();
  EXPECT_EQ(cfg->RM.RServerIP, "10.0.0.1");
  EXPECT_EQ(cfg->RM.RServerPort, 5673);
  EXPECT_EQ(cfg->RM.RUserName, "u1");
  EXPECT_EQ(cfg->RM.RPassWord, "pw-S3cret");
  EXPECT_NE(logs.Text().find("INFO - rabbitmq host:10.0.0.1,port:5673,username:u1,pass:******"),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("pw-S3cret"), std::string::npos);
}

TEST_F(RegisterForBrokerTest, AStopEndsTheRetries) {
  answer_ = "";  // an empty answer is retried after the wait, which the stop cuts short
  testsupport::LogCapture logs;
  util::StopSignal stop;
  stop.Stop();
  EXPECT_FALSE(RegisterForBroker(stop));
  EXPECT_EQ(requests_.load(), 1);
}

}  // namespace
}  // namespace business
