// bench/fleet.sh: what the fleet benchmark asks of the broker, on one connection logged in as the
// agent logs in (amqp::Dial), and a stand-in that counts the connection attempts a stopped broker
// would have seen. Times are wall-clock seconds since the epoch, so the script can set them
// against its own.
//
//   oriq_fleet_broker wait HOST PORT USER PASSWORD QUEUES LIMIT_SECONDS
//       polls every queue named in the file QUEUES (one a line) until each has a consumer; prints
//       "EPOCH READY TOTAL" whenever READY changes, and exits 1 after LIMIT_SECONDS, naming the
//       queues still without one
//   oriq_fleet_broker publish HOST PORT USER PASSWORD QUEUES BODY
//       publishes BODY to every queue through the default exchange, back to back; prints
//       "EPOCH_FIRST EPOCH_LAST" once the broker has routed them all
//   oriq_fleet_broker dials HOST PORT SECONDS
//       listens on HOST:PORT for SECONDS, refusing every connection it accepts with a reset;
//       prints "EPOCH_SECOND COUNT" for each second that saw connections
#include <amqp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "amqp/connection.h"
#include "amqp/rpc.h"
#include "config/config.h"
#include "util/fd.h"

namespace {

using Clock = std::chrono::system_clock;

double epochNow() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

std::vector<std::string> readQueues(const std::string& path) {
  std::vector<std::string> queues;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) queues.push_back(line);
  }
  return queues;
}

config::RabbitMQ brokerOf(char** argv) {
  config::RabbitMQ rm;
  rm.RServerIP = argv[0];
  rm.RServerPort = std::stoll(argv[1]);
  rm.RUserName = argv[2];
  rm.RPassWord = argv[3];
  return rm;
}

// One logged-in connection with channel 1 open; reconnects when the broker went away.
class Broker {
 public:
  explicit Broker(config::RabbitMQ rm) : rm_(std::move(rm)) {}
  ~Broker() { drop(/*graceful=*/true); }

  // False while the broker cannot be reached (or refuses the login).
  bool Connect() {
    if (conn_ != nullptr) return true;
    util::StatusOr<amqp_connection_state_t> dialed = amqp::Dial(rm_);
    if (!dialed.ok()) return false;
    conn_ = *dialed;
    if (!openChannel()) drop(/*graceful=*/false);
    return conn_ != nullptr;
  }

  // Consumers on the queue; 0 for a queue the broker does not have, -1 when the connection failed.
  int Consumers(const std::string& queue) {
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn_, kChannel, amqp::TextBytes(queue),
                                                     /*passive=*/1, 0, 0, 0, amqp_empty_table);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) return static_cast<int>(ok->consumer_count);
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      // 404: the broker closed the channel; acknowledge and open it again.
      amqp_channel_close_ok_t closeOk{};
      if (amqp_send_method(conn_, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk) ==
              AMQP_STATUS_OK &&
          openChannel()) {
        return 0;
      }
    }
    drop(/*graceful=*/false);
    return -1;
  }

  bool Publish(const std::string& queue, const std::string& body) {
    amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    return amqp_basic_publish(conn_, kChannel, amqp_empty_bytes, amqp::TextBytes(queue), 0, 0,
                              nullptr, bytes) == AMQP_STATUS_OK;
  }

  // The broker answers a channel's close only after it has routed what was published before it.
  bool Settle() {
    amqp_rpc_reply_t r = amqp_channel_close(conn_, kChannel, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return false;
    return openChannel();
  }

 private:
  static constexpr amqp_channel_t kChannel = 1;

  bool openChannel() {
    amqp_channel_open(conn_, kChannel);
    return amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }

  void drop(bool graceful) {
    if (conn_ == nullptr) return;
    if (graceful) (void)amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }

  config::RabbitMQ rm_;
  amqp_connection_state_t conn_ = nullptr;
};

int waitForConsumers(Broker& broker, const std::vector<std::string>& queues, double limit) {
  const double deadline = epochNow() + limit;
  long last = -1;
  std::vector<std::string> missing;
  while (true) {
    long ready = 0;
    missing.clear();
    if (broker.Connect()) {
      for (const std::string& q : queues) {
        int n = broker.Consumers(q);
        if (n < 0) break;
        if (n > 0) {
          ++ready;
        } else {
          missing.push_back(q);
        }
      }
    }
    if (ready != last) {
      std::printf("%.3f %ld %zu\n", epochNow(), ready, queues.size());
      std::fflush(stdout);
      last = ready;
    }
    if (ready == static_cast<long>(queues.size())) return 0;
    if (epochNow() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const std::string& q : missing) std::fprintf(stderr, "no consumer on %s\n", q.c_str());
  return 1;
}

int publishAll(Broker& broker, const std::vector<std::string>& queues, const std::string& body) {
  if (!broker.Connect()) {
    std::fprintf(stderr, "cannot reach the broker\n");
    return 1;
  }
  double first = epochNow();
  for (const std::string& q : queues) {
    if (!broker.Publish(q, body)) {
      std::fprintf(stderr, "publish to %s failed\n", q.c_str());
      return 1;
    }
  }
  if (!broker.Settle()) {
    std::fprintf(stderr, "the broker did not confirm the publications\n");
    return 1;
  }
  std::printf("%.6f %.6f\n", first, epochNow());
  return 0;
}

int countDials(const std::string& host, int port, double seconds) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
      ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  std::map<long long, long> perSecond;
  const double deadline = epochNow() + seconds;
  for (double now = epochNow(); now < deadline; now = epochNow()) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>((deadline - now) * 1000) + 1) <= 0) continue;
    util::UniqueFd conn(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    ++perSecond[static_cast<long long>(epochNow())];
    // A reset leaves no TIME_WAIT on the broker's port, which the broker binds again right after.
    linger reset{1, 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  for (const auto& [second, n] : perSecond) std::printf("%lld %ld\n", second, n);
  return 0;
}

int usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s wait HOST PORT USER PASSWORD QUEUES LIMIT_SECONDS\n"
               "       %s publish HOST PORT USER PASSWORD QUEUES BODY\n"
               "       %s dials HOST PORT SECONDS\n",
               self, self, self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dials" && argc == 5) {
    return countDials(argv[2], std::stoi(argv[3]), std::stod(argv[4]));
  }
  if ((mode != "wait" && mode != "publish") || argc != 8) return usage(argv[0]);
  Broker broker(brokerOf(argv + 2));
  std::vector<std::string> queues = readQueues(argv[6]);
  if (mode == "wait") return waitForConsumers(broker, queues, std::stod(argv[7]));
  return publishAll(broker, queues, argv[7]);
}
