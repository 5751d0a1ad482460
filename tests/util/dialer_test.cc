// Dialing a TCP peer: what each kind of failure reports, so the broker session and the status page
// can tell a refusal from a time-out without reading error texts; and a name of several
// addresses, as a broker cluster has, tried in an order of each call's own.
#include "util/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/netns.h"
#include "support/support.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr util::DialLimits kLimits{seconds(5), seconds(5)};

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
    util::StatusOr<util::UniqueFd> fd = util::DialTcp("127.0.0.1", tc.port, kLimits);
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

  util::StatusOr<util::UniqueFd> fd = util::DialTcp("127.0.0.1", ntohs(addr.sin_port), kLimits);
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  ::close(listener);
}

// A listener on address:port with the given backlog; -1 on failure.
int listenOn(const std::string& address, int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    return -1;
  }
  return fd;
}

// Whether a connection to address:port completes within the time given.
bool connectsWithin(const std::string& address, int port, milliseconds limit,
                    std::vector<int>* keep) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  keep->push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

std::string peerOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

// One name for four nodes: two that answer, one that refuses (nothing listens) and one that stays
// silent (its accept queue is full, so its SYNs are dropped). Every dial must reach an answering
// node: the silent one, when tried first, costs its own short limit and no more, and calls spread
// over both answering nodes.
TEST(DialTcpTest, ANameOfSeveralAddressesSpreadsAndGetsPastDeadNodes) {
  bool ran = testsupport::InPrivateNetwork([] {
    testsupport::UseHostsFile(
        "127.0.7.1 oriq-cluster.test\n127.0.7.2 oriq-cluster.test\n"
        "127.0.7.3 oriq-cluster.test\n127.0.7.4 oriq-cluster.test\n");
    testsupport::Ip({"link", "set", "lo", "up"});
    constexpr int kPort = 5672;
    int good1 = listenOn("127.0.7.1", kPort, 64);
    int good2 = listenOn("127.0.7.2", kPort, 64);
    int silent = listenOn("127.0.7.3", kPort, 0);
    ASSERT_GE(good1, 0);
    ASSERT_GE(good2, 0);
    ASSERT_GE(silent, 0);
    std::vector<int> fill;
    bool full = false;
    for (int k = 0; k < 4 && !full; ++k) {
      full = !connectsWithin("127.0.7.3", kPort, milliseconds(300), &fill);
    }
    ASSERT_TRUE(full) << "the silent node's accept queue did not fill";

    constexpr util::DialLimits kShort{milliseconds(300), seconds(5)};
    constexpr int kDials = 40;
    std::map<std::string, int> reached;
    int slow = 0;
    for (int i = 0; i < kDials; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      util::StatusOr<util::UniqueFd> fd = util::DialTcp("oriq-cluster.test", kPort, kShort);
      ASSERT_TRUE(fd.ok()) << "dial " << i << ": " << fd.status().message();
      if (std::chrono::steady_clock::now() - t0 >= kShort.perAddress / 2) ++slow;
      ++reached[peerOf(fd->get())];
    }
    EXPECT_EQ(reached.size(), 2u);
    EXPECT_GT(reached["127.0.7.1"], 0);
    EXPECT_GT(reached["127.0.7.2"], 0);
    // About a third of the dials try the silent node first; none of them waits on it for longer
    // than its own limit, or it would have failed above.
    EXPECT_GT(slow, 0);

    util::StatusOr<util::UniqueFd> none = util::DialTcp("oriq-nowhere.test", kPort, kShort);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.status().code(), util::Code::kNotFound) << none.status().message();
    for (int fd : fill) ::close(fd);
    for (int fd : {good1, good2, silent}) ::close(fd);
  });
  if (!ran) GTEST_SKIP() << "private network and mount namespaces are not permitted here";
}

}  // namespace
