// The fixture of the broker drills: a private broker of the drill's own (so killing or flooding it
// disturbs no other test) and the real agent pointed at it, started.
//
//   TEST_F(BrokerDrill, Something) {
//     amqptest::Publish(port_, queue_, R"({"status":"0"})");
//     ... agent() ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "amqp_support.h"
#include "drill_support.h"
#include "support/support.h"

namespace drills {

class BrokerDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    if (amqptest::BrokerPort() == 0) GTEST_SKIP() << "no test broker (ORIQ_TEST_AMQP_PORT unset)";
    broker_ = std::make_unique<amqptest::PrivateBroker>();
    port_ = broker_->port();
    agent_ = std::make_unique<DrillAgent>(root_.path(), BrokerFields(port_));
    agent_->Start();
  }

  amqptest::PrivateBroker& broker() { return *broker_; }
  DrillAgent& agent() { return *agent_; }

  testsupport::TempDir root_;
  std::unique_ptr<amqptest::PrivateBroker> broker_;
  int port_ = 0;
  const std::string queue_ = ComputerQueue();
  std::unique_ptr<DrillAgent> agent_;  // after the broker: stops before it
};

}  // namespace drills
