// Dialing the broker: what each kind of failure reports, so the session and the status page can
// tell a refusal from a time-out without reading error texts.
#include "amqp/dialer.h"

#include <gtest/gtest.h>

#include <string>

#include "amqp_support.h"
#include "support/support.h"

namespace {

// Fixes the address and the user, so the outcome of a dial turns on the port and the password
// alone.
config::RabbitMQ settings(long long port, const std::string& password) {
  config::RabbitMQ rm;
  rm.RServerIP = "127.0.0.1";
  rm.RServerPort = port;
  rm.RUserName = "guest";
  rm.RPassWord = password;
  return rm;
}

TEST(DialTest, FailuresCarryTheirCode) {
  struct Case {
    const char* name;
    long long port;
    util::Code want;
  } cases[] = {
      {"port 0", 0, util::Code::kInvalid},
      {"port above the range", 65536, util::Code::kInvalid},
      {"nothing listens", testsupport::FreePort(), util::Code::kRefused},
  };
  // 65536 is one past 65535, the highest TCP port, so it is kInvalid like 0. The free port is in
  // range, so there it is the connection that fails.
  for (const auto& tc : cases) {
    util::StatusOr<amqp_connection_state_t> conn = amqp::Dial(settings(tc.port, "guest"));
    ASSERT_FALSE(conn.ok()) << tc.name;
    EXPECT_EQ(conn.status().code(), tc.want) << tc.name << ": " << conn.status().message();
  }
}

TEST(DialTest, LogsInOrReportsTheBrokersRefusal) {
  int port = amqptest::BrokerPort();
  if (port == 0) GTEST_SKIP() << "no test broker (ORIQ_TEST_AMQP_PORT unset)";

  util::StatusOr<amqp_connection_state_t> conn = amqp::Dial(settings(port, "guest"));
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // On success the caller owns the raw connection. It is destroyed before conn is assigned again,
  // since that assignment drops the pointer this test holds.
  amqp_destroy_connection(*conn);

  conn = amqp::Dial(settings(port, "wrong password"));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().code(), util::Code::kRefused) << conn.status().message();
}

}  // namespace
