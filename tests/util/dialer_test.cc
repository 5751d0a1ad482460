// Dialing a TCP peer: what each kind of failure reports, so the broker session and the status page
// can tell a refusal from a time-out without reading error texts.
#include "util/dialer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/support.h"

namespace {

using std::chrono::seconds;

TEST(DialTcpTest, FailuresCarryTheirCode) {
  int nothing = testsupport::FreePort();
  struct Case {
    const char* name;
    long long port;
    util::Code want;
    std::string message;
  } cases[] = {
      {"port 0", 0, util::Code::kInvalid, "dial tcp 127.0.0.1:0: invalid port"},
      {"port above the range", 65536, util::Code::kInvalid,
       "dial tcp 127.0.0.1:65536: invalid port"},
      {"nothing listens", nothing, util::Code::kRefused,
       "dial tcp 127.0.0.1:" + std::to_string(nothing) + ": connect: connection refused"},
  };
  for (const auto& tc : cases) {
    util::StatusOr<util::UniqueFd> fd = util::DialTcp("127.0.0.1", tc.port, seconds(5));
    ASSERT_FALSE(fd.ok()) << tc.name;
    EXPECT_EQ(fd.status().code(), tc.want) << tc.name << ": " << fd.status().message();
    // The broker worker logs this text as it is ("Failed to connect to RabbitMQ: ...").
    EXPECT_EQ(fd.status().message(), tc.message) << tc.name;
  }
}

TEST(DialTcpTest, ConnectsNonBlocking) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  util::StatusOr<util::UniqueFd> fd = util::DialTcp("127.0.0.1", ntohs(addr.sin_port), seconds(5));
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  ::close(listener);
}

}  // namespace
