// Logging in to the broker: a connection, or the broker's refusal as its own code.
#include "amqp/connection.h"

#include <gtest/gtest.h>

#include <string>

#include "amqp_support.h"
#include "support/support.h"

namespace {

config::RabbitMQ settings(long long port, const std::string& password) {
  config::RabbitMQ rm;
  rm.RServerIP = "127.0.0.1";
  rm.RServerPort = port;
  rm.RUserName = "guest";
  rm.RPassWord = password;
  return rm;
}

TEST(DialTest, DialFailuresCarryTheirCode) {
  util::StatusOr<amqp_connection_state_t> conn = amqp::Dial(settings(0, "guest"));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().code(), util::Code::kInvalid) << conn.status().message();
  conn = amqp::Dial(settings(testsupport::FreePort(), "guest"));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().code(), util::Code::kRefused) << conn.status().message();
}

TEST(DialTest, LogsInOrReportsTheBrokersRefusal) {
  int port = amqptest::BrokerPort();
  if (port == 0) GTEST_SKIP() << "no test broker (ORIQ_TEST_AMQP_PORT unset)";

  util::StatusOr<amqp_connection_state_t> conn = amqp::Dial(settings(port, "guest"));
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  amqp_destroy_connection(*conn);

  conn = amqp::Dial(settings(port, "wrong password"));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().code(), util::Code::kRefused) << conn.status().message();
}

}  // namespace
