// The owner of a loopback connection over real sockets: this process (root), a curl run as
// another user (uid 65534) with session variables of its own, a connection that has ended, and
// peers that are not loopback.
#include "util/peer_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace util {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct Ends {
  std::string ip;
  int port = 0;
};

Ends endsOf(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) != 0) {
    return {};
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
  ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  return {text, ntohs(in6.sin6_port)};
}

// A listening socket on the loopback address of a family; -1 where that family has none.
int listenOn(int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage a{};
  socklen_t len;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    len = sizeof in6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectTo(int listener) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts within a few seconds; -1 when nobody connects.
int acceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

StatusOr<PeerOwner> ownerOf(int accepted) {
  Ends peer = endsOf(accepted, true), local = endsOf(accepted, false);
  return FindPeerOwner(peer.ip, peer.port, local.ip, local.port);
}

TEST(PeerOwnerTest, ThisProcessOwnsItsOwnLoopbackConnectionsOverIPv4AndIPv6) {
  int tried = 0;
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    int listener = listenOn(family);
    if (listener < 0) continue;  // no ::1 here
    ++tried;
    int client = connectTo(listener);
    ASSERT_GE(client, 0);
    int accepted = acceptOne(listener);
    ASSERT_GE(accepted, 0);
    StatusOr<PeerOwner> owner = ownerOf(accepted);
    ASSERT_TRUE(owner.ok()) << owner.status().message();
    EXPECT_EQ(owner->uid, ::geteuid());
    if (owner->uid == 0) {
      // Root's requests start programs as the agent: no process needs to be found.
      EXPECT_EQ(owner->pid, 0);
      EXPECT_TRUE(owner->session.empty());
    }

    // A client that has sent its request and shut its sending side still holds its end.
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
    StatusOr<PeerOwner> halfClosed = ownerOf(accepted);
    ASSERT_TRUE(halfClosed.ok()) << halfClosed.status().message();
    EXPECT_EQ(halfClosed->uid, ::geteuid());

    // The client's end gone: the connection names no owner, even though the agent's end is open.
    ::close(client);
    StatusOr<PeerOwner> gone = ownerOf(accepted);
    EXPECT_FALSE(gone.ok());
    EXPECT_EQ(gone.status().code(), Code::kNotFound);
    ::close(accepted);
    ::close(listener);
  }
  EXPECT_GE(tried, 1);
}

TEST(PeerOwnerTest, AnotherUsersProcessIsFoundWithOnlyItsSessionVariables) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as uid 65534";
  int listener = listenOn(AF_INET);
  ASSERT_GE(listener, 0);
  Ends at = endsOf(listener, false);
  std::string url = "http://127.0.0.1:" + std::to_string(at.port) + "/";
  std::vector<std::string> args = {"setpriv",
                                   "--reuid=65534",
                                   "--regid=65534",
                                   "--clear-groups",
                                   "/usr/bin/env",
                                   "-i",
                                   "NOT_A_SESSION_VARIABLE=1",
                                   "DISPLAY=:42",
                                   "XDG_RUNTIME_DIR=/run/user/65534",
                                   "DISPLAYX=:44",
                                   "/usr/bin/curl",
                                   "-s",
                                   "-m",
                                   "20",
                                   url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(::posix_spawnp(&pid, "setpriv", nullptr, nullptr, argv.data(), environ), 0);
  int accepted = acceptOne(listener);
  ASSERT_GE(accepted, 0);

  StatusOr<PeerOwner> owner = ownerOf(accepted);
  ::close(accepted);  // curl ends with an empty reply
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(listener);
  ASSERT_TRUE(owner.ok()) << owner.status().message();
  EXPECT_EQ(owner->uid, 65534u);
  // setpriv and env exec in place, so the process holding the socket is the one spawned.
  EXPECT_EQ(owner->pid, pid);
  EXPECT_THAT(owner->session,
              ElementsAre(Pair("DISPLAY", ":42"), Pair("XDG_RUNTIME_DIR", "/run/user/65534")));
}

TEST(PeerOwnerTest, PeersThatAreNotLoopbackOrNotTCPHaveNoOwner) {
  struct Case {
    std::string peer, local;
    bool loopback;
  } cases[] = {
      {"10.1.2.3", "10.1.2.4", false},
      {"198.18.0.1", "127.0.0.1", false},
      {"::ffff:10.0.0.1", "::ffff:127.0.0.1", false},
      {"fe80::1%lo", "::1", false},
      {"", "", false},
      {"127.0.0.1", "", true},  // a socket that is not TCP has no local address
      {"127.9.9.9", "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " -> " + c.local);
    EXPECT_EQ(IsLoopbackAddress(c.peer), c.loopback);
    StatusOr<PeerOwner> owner = FindPeerOwner(c.peer, 40000, c.local, 40001);
    ASSERT_FALSE(owner.ok());
    EXPECT_EQ(owner.status().code(), Code::kNotFound);
  }
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_TRUE(IsLoopbackAddress("::ffff:127.0.0.1"));
}

// An environment block as /proc/PID/environ holds it: every entry ends with a NUL.
std::string block(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += e + '\0';
  return out;
}

TEST(PeerOwnerTest, SessionVariablesAreTakenWhole) {
  using internal::SessionVariablesOf;
  struct Case {
    const char* name;
    std::string environ;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"all five in fixed order",
       block({"DBUS_SESSION_BUS_ADDRESS=unix:path=/b", "XAUTHORITY=/x", "WAYLAND_DISPLAY=w",
              "HOME=/root", "XDG_RUNTIME_DIR=/r", "DISPLAY=:0"}),
       {{"DISPLAY", ":0"},
        {"WAYLAND_DISPLAY", "w"},
        {"XAUTHORITY", "/x"},
        {"XDG_RUNTIME_DIR", "/r"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"}}},
      {"first occurrence wins, look-alikes ignored",
       block({"XDISPLAY=a", "DISPLAYX=a", "DISPLAY=b", "DISPLAY=c"}),
       {{"DISPLAY", "b"}}},
      {"an entry cut off by the read bound is not taken", "DISPLAY=:0", {}},
      {"an oversized value is not taken", block({"DISPLAY=" + std::string(5000, 'x')}), {}},
      {"empty value", block({"DISPLAY="}), {{"DISPLAY", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionVariablesOf(c.environ), c.want);
  }
}

}  // namespace
}  // namespace util
