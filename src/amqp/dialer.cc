#include "amqp/dialer.h"

#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "amqp/rpc.h"
#include "util/files.h"
#include "util/seams.h"

namespace amqp {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kHeartbeat{10};
constexpr seconds kDialTimeout{30};
// The broker proposes its frame size; this only bounds the buffers rabbitmq-c allocates for it.
constexpr int kFrameMaxCap = AMQP_DEFAULT_FRAME_SIZE;

// The heartbeat follows the timer seam so tests notice a silent broker quickly, but never drops
// below two seconds: a loaded test machine must not miss heartbeats.
int heartbeatSeconds() {
  auto len = std::chrono::duration_cast<seconds>(util::TimerLength(kHeartbeat));
  return static_cast<int>(std::max<long long>(2, len.count()));
}

// The code of a failed connect: a refusal and a time-out are told apart from other failures.
util::Code connectCode(int err) {
  if (err == ECONNREFUSED) return util::Code::kRefused;
  if (err == ETIMEDOUT) return util::Code::kTimeout;
  return util::Code::kIo;
}

// Connects a TCP socket within the dial limit and leaves it non-blocking, as rabbitmq-c expects
// for its timed waits.
util::StatusOr<int> tcpConnect(const std::string& host, long long port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    return util::Status::Error(
        util::Code::kNotFound,
        fmt::format("lookup {}: {}", host,
                    gai == EAI_SYSTEM ? util::ErrnoText(errno) : std::string(gai_strerror(gai))));
  }
  auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  util::Status last = util::Status::Error(util::Code::kNotFound, "no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = util::Status::Error(util::Code::kIo, "socket: " + util::ErrnoText(errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      int n;
      do {
        n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        ::close(fd);
        last = util::Status::Error(util::Code::kTimeout, "connect: i/o timeout");
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last = util::Status::Error(connectCode(errno), "connect: " + util::ErrnoText(errno));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(list);
    return fd;
  }
  ::freeaddrinfo(list);
  return last;
}

}  // namespace

// "amqp://user:password@host:port/", the texts inserted unchanged; only ever logged with the
// password masked.
std::string ConnectionAddress(const config::RabbitMQ& rm, std::string_view password) {
  return fmt::format("amqp://{}:{}@{}:{}/", rm.RUserName, password, rm.RServerIP, rm.RServerPort);
}

// AMQP 0-9-1 over plain TCP: PLAIN authentication, virtual host "/", a 10-second heartbeat,
// locale en_US (rabbitmq-c's own), channel limit and frame size as the broker proposes. The user
// name and password go to the broker as they are, never through an address parser.
util::StatusOr<amqp_connection_state_t> Dial(const config::RabbitMQ& rm) {
  std::string where = fmt::format("{}:{}", rm.RServerIP, rm.RServerPort);
  if (rm.RServerPort < 1 || rm.RServerPort > 65535) {
    return util::Status::Error(util::Code::kInvalid,
                               fmt::format("dial tcp {}: invalid port", where));
  }
  util::StatusOr<int> connected = tcpConnect(rm.RServerIP, rm.RServerPort);
  if (!connected.ok()) {
    const util::Status& st = connected.status();
    return util::Status::Error(st.code(), fmt::format("dial tcp {}: {}", where, st.message()));
  }
  int fd = *connected;

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = conn == nullptr ? nullptr : amqp_tcp_socket_new(conn);
  if (sock == nullptr) {
    ::close(fd);
    if (conn != nullptr) amqp_destroy_connection(conn);
    return util::Status::Error("out of memory");
  }
  amqp_tcp_socket_set_sockfd(sock, fd);
  timeval rpc{static_cast<time_t>(kRpcTimeout.count()), 0};
  amqp_set_rpc_timeout(conn, &rpc);
  amqp_rpc_reply_t r =
      amqp_login(conn, "/", 0, kFrameMaxCap, heartbeatSeconds(), AMQP_SASL_METHOD_PLAIN,
                 rm.RUserName.c_str(), rm.RPassWord.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    util::Status st = ReplyStatus(r);
    amqp_destroy_connection(conn);
    return st;
  }
  return conn;
}

}  // namespace amqp
