#include "amqp/connection.h"

#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "amqp/rpc.h"
#include "util/dialer.h"
#include "util/seams.h"

namespace amqp {

namespace {

using std::chrono::seconds;

constexpr seconds kHeartbeat{10};
// Each address of the broker's name gets a few seconds: a cluster node that is off or cut off
// costs one short attempt before the next node is tried, and the whole dial stays within 30 s.
constexpr util::DialLimits kDialLimits{seconds(5), seconds(30)};
// The broker proposes its frame size; this only bounds the buffers rabbitmq-c allocates for it.
constexpr int kFrameMaxCap = AMQP_DEFAULT_FRAME_SIZE;

// The heartbeat follows the timer seam so tests notice a silent broker quickly, but never drops
// below two seconds: a loaded test machine must not miss heartbeats.
int heartbeatSeconds() {
  auto len = std::chrono::duration_cast<seconds>(util::TimerLength(kHeartbeat));
  return static_cast<int>(std::max<long long>(2, len.count()));
}

}  // namespace

std::string ConnectionAddress(const config::RabbitMQ& rm, std::string_view password) {
  return fmt::format("amqp://{}:{}@{}:{}/", rm.RUserName, password, rm.RServerIP, rm.RServerPort);
}

// AMQP 0-9-1 over plain TCP: PLAIN authentication, virtual host "/", a 10-second heartbeat,
// locale en_US (rabbitmq-c's own), channel limit and frame size as the broker proposes. The user
// name and password go to the broker as they are, never through an address parser.
util::StatusOr<amqp_connection_state_t> Dial(const config::RabbitMQ& rm) {
  util::StatusOr<util::UniqueFd> connected =
      util::DialTcp(rm.RServerIP, rm.RServerPort, kDialLimits);
  if (!connected.ok()) return connected.status();
  // Commands and acknowledgements are small frames that must not wait for a delayed ACK.
  int one = 1;
  ::setsockopt(connected->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = conn == nullptr ? nullptr : amqp_tcp_socket_new(conn);
  if (sock == nullptr) {
    if (conn != nullptr) amqp_destroy_connection(conn);
    return util::Status::Error("out of memory");
  }
  amqp_tcp_socket_set_sockfd(sock, connected->release());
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
