#include "amqp/consumer.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "amqp/command.h"
#include "business/business.h"
#include "business/register_response.h"
#include "config/config.h"
#include "status/agent_state.h"
#include "util/files.h"
#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"

namespace amqp {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kRegisterRetry{20};
constexpr seconds kDialRetry{5};
constexpr seconds kReconnectDelay{10};
constexpr seconds kHeartbeat{10};
constexpr long long kDefaultPort = 5672;
constexpr seconds kDialTimeout{30};
// RPCs (channel open, declare, consume, close) must not hang for ever on a broker gone silent.
constexpr seconds kRpcTimeout{30};
// How long one wait for a frame lasts. rabbitmq-c sends and checks heartbeats only inside its
// calls, so this stays well below the heartbeat interval.
constexpr seconds kFrameWait{1};
// The broker proposes its frame size; this only bounds the buffers rabbitmq-c allocates for it.
constexpr int kFrameMaxCap = AMQP_DEFAULT_FRAME_SIZE;
constexpr const char* kMask = "******";
// Deliveries the broker may have outstanding per queue before the agent acknowledges one: enough
// to keep a busy queue flowing, few enough that a flood waits in the broker, not in the agent.
constexpr uint16_t kPrefetch = 10;
// A command is a few bytes; anything bigger than this is refused without being held in memory.
constexpr uint64_t kMaxBodyBytes = 64 * 1024;
// How much of a body its log line shows.
constexpr size_t kLoggedBodyBytes = 300;
// Deliveries waiting for a queue's thread. The prefetch keeps the broker below it; it only stops a
// broker that ignored the prefetch from growing the queue without end.
constexpr size_t kMaxPending = 4 * kPrefetch;
constexpr const char* kQueuePrefix = "mqtt-subscription-";
constexpr const char* kQueueSuffix = "qos1";

// ---------------------------------------------------------------------------------------------
// Stopping (tests only) and the fixed waits, which a stop cuts short.

struct StopSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

StopSignal& stopSignal() {
  static StopSignal* s = new StopSignal;
  return *s;
}

bool stopping() {
  StopSignal& s = stopSignal();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.stop;
}

// Waits one of the fixed waits (scaled by the timer seam); false when a stop cut it short.
bool waitFixed(milliseconds nominal) {
  StopSignal& s = stopSignal();
  std::unique_lock<std::mutex> lock(s.mu);
  return !s.cv.wait_for(lock, util::TimerLength(nominal), [&] { return s.stop; });
}

// The heartbeat follows the timer seam so tests notice a silent broker quickly, but never drops
// below two seconds: a loaded test machine must not miss heartbeats.
int heartbeatSeconds() {
  auto len = std::chrono::duration_cast<seconds>(util::TimerLength(kHeartbeat));
  return static_cast<int>(std::max<long long>(2, len.count()));
}

// ---------------------------------------------------------------------------------------------
// Queue threads.

// The log form of a body: control characters escaped, and a long body cut (at a character
// boundary) with its length noted, so a hostile message cannot flood the log.
std::string loggedBody(const std::string& body) {
  if (body.size() <= kLoggedBodyBytes) return util::EscapeControl(body);
  size_t cut = kLoggedBodyBytes;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...({} bytes)", util::EscapeControl(std::string_view(body).substr(0, cut)),
                     body.size());
}

// Hands the deliveries of one queue, in delivery order, to mqCmdHandle on a thread of its own, so
// a slow command holds up neither the connection's heartbeats nor the other queues. A delivery is
// acknowledged once it was handled: the thread notes its tag and wakes the connection's thread
// (through wake), which alone may send on the connection.
class QueueConsumer {
 public:
  explicit QueueConsumer(int wake) : wake_(wake), thread_([this] { run(); }) {}
  ~QueueConsumer() {
    Close();
    if (thread_.joinable()) thread_.join();
  }
  QueueConsumer(const QueueConsumer&) = delete;
  QueueConsumer& operator=(const QueueConsumer&) = delete;

  // False when the queue is full (the delivery is left unacknowledged with the caller).
  bool Push(uint64_t tag, std::string body) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || pending_.size() >= kMaxPending) return false;
      pending_.push_back({tag, std::move(body)});
    }
    cv_.notify_one();
    return true;
  }

  // The tags handled since the last call, in order.
  std::vector<uint64_t> TakeAcks() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(acks_, {});
  }

  // The delivery stream has closed. Deliveries not yet handled were never acknowledged, so the
  // broker hands them out again (or they went with it): they are dropped here, and only the one
  // being handled finishes.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      pending_.clear();
    }
    cv_.notify_one();
  }

  bool Done() const { return done_.load(); }

 private:
  struct Delivery {
    uint64_t tag;
    std::string body;
  };

  void run() {
    while (true) {
      Delivery d;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
        if (pending_.empty()) break;
        d = std::move(pending_.front());
        pending_.pop_front();
      }
      LOG_INFO("MQ Received a message: {}", loggedBody(d.body));
      mqCmdHandle(d.body);
      {
        std::lock_guard<std::mutex> lock(mu_);
        acks_.push_back(d.tag);
      }
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    done_.store(true);
  }

  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Delivery> pending_;
  std::vector<uint64_t> acks_;
  bool closed_ = false;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it starts once the members it uses exist
};

// ---------------------------------------------------------------------------------------------
// Package state. Touched only by the broker worker's thread.

struct Broker {
  amqp_connection_state_t conn = nullptr;
  amqp_channel_t ch = 0;
  util::Status err;

  // The connection is broken (socket error, heartbeat timeout, connection.close): nothing more is
  // sent on it.
  bool lost = false;
  amqp_channel_t nextChannel = 1;
  std::map<amqp_channel_t, std::unique_ptr<QueueConsumer>> consumers;  // of conn, by channel
  std::vector<std::unique_ptr<QueueConsumer>> retired;  // streams closed, maybe still handling
  // Written by the queue threads when they have acknowledgements to send.
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
};

Broker& broker() {
  static Broker* b = new Broker;
  return *b;
}

std::string bytesText(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t textBytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string replyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("server connection error {}, message: {}", m->reply_code,
                           bytesText(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("server channel error {}, message: {}", m->reply_code,
                           bytesText(m->reply_text));
      }
      return fmt::format("unexpected server method 0x{:08x}", r.reply.id);
  }
  return "unknown RPC reply";
}

// Answers a close the broker sent in reply to an RPC, and notes a connection that is gone. A
// library error other than a refused encoding means the connection can no longer be trusted.
void settleFailedRpc(const amqp_rpc_reply_t& r, amqp_channel_t channel) {
  Broker& b = broker();
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(b.conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
        b.lost = true;
      }
    } else if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(b.conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      b.lost = true;
    }
  } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    if (r.library_error != AMQP_STATUS_BAD_AMQP_DATA &&
        r.library_error != AMQP_STATUS_TABLE_TOO_BIG &&
        r.library_error != AMQP_STATUS_INVALID_PARAMETER) {
      b.lost = true;
    }
  } else if (r.reply_type == AMQP_RESPONSE_NONE) {
    b.lost = true;
  }
}

// Retires every consumer of the connection: their streams close, their threads drain and end.
void retireConsumers() {
  Broker& b = broker();
  for (auto& [channel, consumer] : b.consumers) {
    consumer->Close();
    b.retired.push_back(std::move(consumer));
  }
  b.consumers.clear();
}

// Joins queue threads that have ended; with wait, all of them.
void reapRetired(bool wait) {
  auto& retired = broker().retired;
  retired.erase(
      std::remove_if(retired.begin(), retired.end(),
                     [wait](const std::unique_ptr<QueueConsumer>& c) { return wait || c->Done(); }),
      retired.end());
}

// Drops the connection. A graceful close is tried only while the broker still answers; it is an
// RPC and would otherwise wait for the RPC limit.
void closeConnection(bool graceful) {
  Broker& b = broker();
  retireConsumers();
  if (b.conn == nullptr) return;
  if (graceful && !b.lost) (void)amqp_connection_close(b.conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(b.conn);  // also closes the socket
  b.conn = nullptr;
  b.ch = 0;
  b.lost = false;
}

// ---------------------------------------------------------------------------------------------
// Dialing.

// "amqp://user:password@host:port/", the texts inserted unchanged; only ever logged with the
// password masked.
std::string connectionAddress(const config::RabbitMQ& rm, std::string_view password) {
  return fmt::format("amqp://{}:{}@{}:{}/", rm.RUserName, password, rm.RServerIP, rm.RServerPort);
}

// Connects a TCP socket within the dial limit and leaves it non-blocking, as rabbitmq-c expects
// for its timed waits.
util::Status tcpConnect(const std::string& host, long long port, int* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    return util::Status::Error(
        fmt::format("lookup {}: {}", host,
                    gai == EAI_SYSTEM ? util::ErrnoText(errno) : std::string(gai_strerror(gai))));
  }
  auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  std::string last = "no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = "socket: " + util::ErrnoText(errno);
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
        last = "connect: i/o timeout";
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      rc = soerr == 0 ? 0 : -1;
      errno = soerr;
    }
    if (rc != 0) {
      last = "connect: " + util::ErrnoText(errno);
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(list);
    *out = fd;
    return util::Status::OK();
  }
  ::freeaddrinfo(list);
  return util::Status::Error(last);
}

// AMQP 0-9-1 over plain TCP: PLAIN authentication, virtual host "/", a 10-second heartbeat,
// locale en_US (rabbitmq-c's own), channel limit and frame size as the broker proposes. The user
// name and password go to the broker as they are, never through an address parser.
util::Status dial(const config::RabbitMQ& rm, amqp_connection_state_t* out) {
  std::string where = fmt::format("{}:{}", rm.RServerIP, rm.RServerPort);
  if (rm.RServerPort < 1 || rm.RServerPort > 65535) {
    return util::Status::Error(fmt::format("dial tcp {}: invalid port", where));
  }
  int fd = -1;
  util::Status st = tcpConnect(rm.RServerIP, rm.RServerPort, &fd);
  if (!st.ok()) return util::Status::Error(fmt::format("dial tcp {}: {}", where, st.message()));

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
    std::string text = replyText(r);
    amqp_destroy_connection(conn);
    return util::Status::Error(text);
  }
  *out = conn;
  return util::Status::OK();
}

// ---------------------------------------------------------------------------------------------
// Consumers.

// Declares and consumes one queue on a channel of its own (the connection's first channel for the
// first queue). Runs on the connection's thread; the queue's deliveries then go to its thread.
void startConsumer(const std::string& name) {
  Broker& b = broker();
  LOG_INFO("队列名称：{}", name);

  amqp_channel_t channel = b.nextChannel++;
  if (b.lost) {
    LOG_ERROR("Failed to declare a queue:,{}{}", name, "connection closed");
    return;
  }
  if (channel != b.ch) {
    amqp_channel_open(b.conn, channel);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(b.conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      LOG_ERROR("Failed to declare a queue:,{}channel.open: {}", name, replyText(r));
      settleFailedRpc(r, channel);
      return;
    }
  }

  amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(b.conn, channel, textBytes(name), /*passive=*/0, /*durable=*/0,
                         /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(b.conn);
  if (declared == nullptr || r.reply_type != AMQP_RESPONSE_NORMAL) {
    LOG_ERROR("Failed to declare a queue:,{}{}", name, replyText(r));
    settleFailedRpc(r, channel);
    return;
  }
  // An empty name asks the broker to make one up; consume the queue it declared.
  std::string queue = bytesText(declared->queue);

  // Acknowledged after handling, and never more than the prefetch outstanding: a flood waits in
  // the broker, and a command behind it still arrives in turn.
  if (amqp_basic_qos(b.conn, channel, 0, kPrefetch, /*global=*/0) != nullptr) {
    amqp_basic_consume(b.conn, channel, textBytes(queue), amqp_empty_bytes, /*no_local=*/0,
                       /*no_ack=*/0, /*exclusive=*/0, amqp_empty_table);
  }
  r = amqp_get_rpc_reply(b.conn);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    LOG_ERROR("Failed to register a consumer,queuename:{}{}", name, replyText(r));
    settleFailedRpc(r, channel);
    return;
  }
  b.consumers[channel] = std::make_unique<QueueConsumer>(b.wake);
}

// Starts one consumer per name of the ";"-separated list; every piece counts, empty ones too.
void worker(const std::string& que) {
  for (const std::string& name : util::SplitAll(que, ';')) startConsumer(name);
}

// The queue of a channel stops delivering (its channel was closed or its consumer cancelled).
void endConsumer(amqp_channel_t channel) {
  Broker& b = broker();
  auto it = b.consumers.find(channel);
  if (it == b.consumers.end()) return;
  it->second->Close();
  b.retired.push_back(std::move(it->second));
  b.consumers.erase(it);
}

// A method frame that arrived where a delivery was expected.
void handleMethodFrame(const amqp_frame_t& frame) {
  Broker& b = broker();
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(b.conn, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) !=
          AMQP_STATUS_OK) {
        b.lost = true;
      }
      endConsumer(frame.channel);
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD:
      endConsumer(frame.channel);
      break;
    case AMQP_CONNECTION_CLOSE_METHOD: {
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(b.conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      b.lost = true;
      break;
    }
    default:
      break;
  }
}

// Sends the acknowledgements of what the queue threads handled.
void sendAcks() {
  Broker& b = broker();
  uint64_t drained;
  while (::read(b.wake, &drained, sizeof drained) > 0) {
  }
  for (auto& [channel, consumer] : b.consumers) {
    for (uint64_t tag : consumer->TakeAcks()) {
      if (amqp_basic_ack(b.conn, channel, tag, /*multiple=*/0) != AMQP_STATUS_OK) {
        b.lost = true;
        return;
      }
    }
  }
}

// Waits until the connection has bytes to read or a queue thread has acknowledgements to send,
// at most kFrameWait.
void waitForWork() {
  Broker& b = broker();
  if (amqp_frames_enqueued(b.conn) || amqp_data_in_buffer(b.conn)) return;
  pollfd fds[2] = {{amqp_get_sockfd(b.conn), POLLIN, 0}, {b.wake, POLLIN, 0}};
  int timeout = static_cast<int>(std::chrono::duration_cast<milliseconds>(kFrameWait).count());
  while (::poll(fds, 2, timeout) < 0 && errno == EINTR) {
  }
}

// Reads the content of the delivery that frame announced. The body is collected only up to
// kMaxBodyBytes: a bigger one is read off the connection frame by frame, never held whole, and
// refused. Its queue's thread gets the rest; a delivery nobody takes goes back unacknowledged.
void readDelivery(const amqp_frame_t& frame) {
  Broker& b = broker();
  amqp_channel_t channel = frame.channel;
  uint64_t tag = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded)->delivery_tag;

  // The broker writes a delivery's frames back to back; anything else in between means the
  // stream cannot be trusted, and the connection is dropped.
  auto next = [&](amqp_frame_t* f, uint8_t type) {
    timeval limit{static_cast<time_t>(kRpcTimeout.count()), 0};
    return amqp_simple_wait_frame_noblock(b.conn, f, &limit) == AMQP_STATUS_OK &&
           f->channel == channel && f->frame_type == type;
  };
  amqp_frame_t f;
  if (!next(&f, AMQP_FRAME_HEADER)) {
    b.lost = true;
    return;
  }
  uint64_t size = f.payload.properties.body_size;
  bool keep = size <= kMaxBodyBytes;
  std::string body;
  if (keep) body.reserve(size);
  for (uint64_t got = 0; got < size;) {
    if (!next(&f, AMQP_FRAME_BODY)) {
      b.lost = true;
      return;
    }
    got += f.payload.body_fragment.len;
    if (keep) body.append(bytesText(f.payload.body_fragment));
    amqp_maybe_release_buffers_on_channel(b.conn, channel);
  }

  auto it = b.consumers.find(channel);
  if (it == b.consumers.end()) return;
  if (keep) status::RecordBrokerCommand(body);
  if (!keep) {
    LOG_ERROR("MQ消息过大，已拒收: {} 字节，上限 {} 字节", size, kMaxBodyBytes);
  } else if (it->second->Push(tag, std::move(body))) {
    return;
  } else {
    LOG_ERROR("MQ消息队列已满，消息退回: 上限 {} 条", kMaxPending);
  }
  if (amqp_basic_reject(b.conn, channel, tag, /*requeue=*/keep ? 1 : 0) != AMQP_STATUS_OK) {
    b.lost = true;
  }
}

// Reads the connection until it closes: deliveries go to their queue's thread, their
// acknowledgements go back as the threads report them, and heartbeats are serviced inside the
// reads. This is the wait for the close notification; a broker that stops, dies or goes silent
// ends it within about two heartbeat intervals.
void pumpUntilClosed() {
  Broker& b = broker();
  while (b.conn != nullptr && !b.lost && !stopping()) {
    reapRetired(false);
    sendAcks();
    if (b.lost) break;
    amqp_maybe_release_buffers(b.conn);
    waitForWork();
    amqp_frame_t frame;
    // Never blocks: waitForWork did the waiting, and the read still sends a heartbeat that is due
    // and notices one that is overdue from the broker.
    timeval now{0, 0};
    int rc = amqp_simple_wait_frame_noblock(b.conn, &frame, &now);
    if (rc == AMQP_STATUS_TIMEOUT) continue;
    if (rc != AMQP_STATUS_OK) {
      b.lost = true;
      break;
    }
    if (frame.frame_type != AMQP_FRAME_METHOD) continue;
    if (frame.payload.method.id == AMQP_BASIC_DELIVER_METHOD) {
      readDelivery(frame);
    } else {
      handleMethodFrame(frame);
    }
  }
  closeConnection(/*graceful=*/false);
}

// ---------------------------------------------------------------------------------------------
// Bootstrap.

// Registers until the platform answers, then takes the broker settings from its answer. False
// when the answer is unusable (the worker gives up).
bool registerForBroker() {
  while (true) {
    config::LoadConfig();
    std::string text = business::Register();
    if (text.empty()) {
      if (!waitFixed(kRegisterRetry)) return false;
      continue;
    }
    business::RegisterResponse resp;
    util::Status st = util::json::Decode(text, &resp);
    if (!st.ok()) {
      LOG_ERROR("{}", st.message());
      // The parser's text may quote the answer, and the answer carries the broker password.
      status::RecordRegistration("the platform's answer does not parse (see the log)");
      return false;
    }
    const business::RegisterCustom& custom = resp.Custom;
    config::UpdateAppConfig(
        [&](config::Config& c) { c.RM.RServerIP = custom.RabbitMQPC.RabbitIP; });
    long long port = 0;
    if (!util::ParseInt64(custom.RabbitMQPC.RabbitPort, &port)) {
      LOG_ERROR("mq端口非整型");
      status::RecordRegistration("mq端口非整型");
      return false;
    }
    config::UpdateAppConfig([&](config::Config& c) {
      c.RM.RServerPort = port;
      c.RM.RUserName = custom.RabbitMQUserName;
      c.RM.RPassWord = custom.RabbitMQPassword;
    });
    LOG_INFO("rabbitmq host:{},port:{},username:{},pass:{}", custom.RabbitMQPC.RabbitIP, port,
             custom.RabbitMQUserName, kMask);
    status::RecordRegistration("registered");
    return true;
  }
}

}  // namespace

namespace internal {

util::Status connectMQ() {
  Broker& b = broker();
  while (true) {
    if (stopping()) return util::Status::Error("stopped");
    config::UpdateAppConfig([](config::Config& c) {
      if (c.RM.RServerPort == 0) c.RM.RServerPort = kDefaultPort;
    });
    std::shared_ptr<const config::Config> cfg = config::AppConfig();
    const config::RabbitMQ& rm = cfg->RM;
    amqp_connection_state_t conn = nullptr;
    status::RecordBrokerDialing(fmt::format("{}:{}", rm.RServerIP, rm.RServerPort));
    b.err = dial(rm, &conn);
    if (!b.err.ok()) {
      LOG_ERROR("{}: {}", "Failed to connect to RabbitMQ", b.err.message());
      status::RecordBrokerError(b.err.message());
      if (!waitFixed(kDialRetry)) return util::Status::Error("stopped");
      continue;
    }
    b.conn = conn;
    b.lost = false;

    constexpr amqp_channel_t kFirstChannel = 1;
    amqp_channel_open(b.conn, kFirstChannel);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(b.conn);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      b.err = util::Status::Error(replyText(r));
      LOG_ERROR("{}: {}", "Failed to open channel", b.err.message());
      status::RecordBrokerError(b.err.message());
      settleFailedRpc(r, kFirstChannel);
      closeConnection(/*graceful=*/true);
      return b.err;
    }
    b.ch = kFirstChannel;
    b.nextChannel = kFirstChannel;  // the first queue takes it

    LOG_INFO("amqp链接成功:{}", connectionAddress(rm, kMask));
    worker(config::AppConfig()->RM.RQueueName);
    status::RecordBrokerConnected(fmt::format("{}:{}", rm.RServerIP, rm.RServerPort),
                                  config::AppConfig()->RM.RQueueName);
    return util::Status::OK();
  }
}

void handleDisconnects() {
  Broker& b = broker();
  while (true) {
    pumpUntilClosed();
    if (stopping()) break;
    status::RecordBrokerLost();
    util::PlainLog("Connection closed, retrying...");
    if (!waitFixed(kReconnectDelay)) break;
    b.err = connectMQ();
    if (stopping()) break;
    if (!b.err.ok()) {
      util::PlainLog(
          fmt::format("Failed to reconnect: {}. Retrying after delay...", b.err.message()));
      continue;
    }
    util::PlainLog("Reconnected to RabbitMQ");
  }
  closeConnection(/*graceful=*/false);
  reapRetired(/*wait=*/true);
}

void StopForTesting() {
  StopSignal& s = stopSignal();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stop = true;
  }
  s.cv.notify_all();
}

void ResetForTesting() {
  StopSignal& s = stopSignal();
  std::lock_guard<std::mutex> lock(s.mu);
  s.stop = false;
}

}  // namespace internal

void StartMQ() {
  if (!util::StringIsNullOrEmpty(config::AppConfig()->RegisterUrl)) {
    if (!registerForBroker()) {
      status::RecordBrokerStopped(status::Broker::kEnded, "the registration answer is unusable");
      return;
    }
  }
  std::shared_ptr<const config::Config> cfg = config::AppConfig();
  if (util::StringIsNullOrEmpty(cfg->RM.RServerIP) ||
      util::StringIsNullOrEmpty(cfg->RM.RUserName) ||
      util::StringIsNullOrEmpty(cfg->RM.RPassWord)) {
    status::RecordBrokerStopped(status::Broker::kOff, "no broker host, user name or password");
    return;
  }
  config::UpdateAppConfig(
      [](config::Config& c) { c.RM.RQueueName = kQueuePrefix + c.Mac + kQueueSuffix; });

  Broker& b = broker();
  b.err = internal::connectMQ();
  if (!b.err.ok()) {
    status::RecordBrokerStopped(status::Broker::kEnded, b.err.message());
    reapRetired(/*wait=*/true);
    return;
  }
  internal::handleDisconnects();
}

}  // namespace amqp
