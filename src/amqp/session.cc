#include "amqp/session.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "amqp/connection.h"
#include "amqp/rpc.h"
#include "business/bootstrap.h"
#include "business/mask.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "status/agent_state.h"
#include "util/log.h"
#include "util/strings.h"

namespace amqp {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Mean lengths: each wait is drawn around its own (util::StopSignal::WaitAbout), so a room that
// lost its broker together does not dial it again in step.
constexpr seconds kDialRetry{5};
constexpr seconds kReconnectDelay{10};
constexpr long long kDefaultPort = 5672;
// How long one wait for a frame lasts. rabbitmq-c sends and checks heartbeats only inside its
// calls, so this stays well below the heartbeat interval.
constexpr seconds kFrameWait{1};
// A command is a few bytes; anything bigger than this is refused without being held in memory.
constexpr uint64_t kMaxBodyBytes = 64 * 1024;

// The queue that the broker's MQTT plug-in keeps for the client named after the MAC address.
std::string queueNameFor(const std::string& mac) { return "mqtt-subscription-" + mac + "qos1"; }

}  // namespace

Session::Session() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Session::~Session() {
  closeConnection(/*graceful=*/false);
  reapRetired(/*wait=*/true);
  if (wake_ >= 0) ::close(wake_);
}

void Session::Stop() { stop_.Stop(); }

// Answers a close the broker sent in reply to an RPC, and notes a connection that is gone. A
// library error other than a refused encoding means the connection can no longer be trusted.
void Session::settleFailedRpc(const amqp_rpc_reply_t& r, amqp_channel_t channel) {
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION) {
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
        lost_ = true;
      }
    } else if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      lost_ = true;
    }
  } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    if (r.library_error != AMQP_STATUS_BAD_AMQP_DATA &&
        r.library_error != AMQP_STATUS_TABLE_TOO_BIG &&
        r.library_error != AMQP_STATUS_INVALID_PARAMETER) {
      lost_ = true;
    }
  } else if (r.reply_type == AMQP_RESPONSE_NONE) {
    lost_ = true;
  }
}

// Retires every consumer of the connection: their streams close, their threads drain and end.
void Session::retireConsumers() {
  for (auto& [channel, consumer] : consumers_) {
    consumer->Close();
    retired_.push_back(std::move(consumer));
  }
  consumers_.clear();
}

// Joins queue threads that have ended; with wait, all of them.
void Session::reapRetired(bool wait) {
  retired_.erase(
      std::remove_if(retired_.begin(), retired_.end(),
                     [wait](const std::unique_ptr<SerialQueue>& c) { return wait || c->Done(); }),
      retired_.end());
}

// Drops the connection. A graceful close is tried only while the broker still answers; it is an
// RPC and would otherwise wait for the RPC limit.
void Session::closeConnection(bool graceful) {
  retireConsumers();
  if (conn_ == nullptr) return;
  if (graceful && !lost_) (void)amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);  // also closes the socket
  conn_ = nullptr;
  ch_ = 0;
  lost_ = false;
}

// Declares and consumes one queue on a channel of its own (the connection's first channel for the
// first queue). Runs on the connection's thread; the queue's deliveries then go to its thread.
void Session::startConsumer(const std::string& name) {
  LOG_INFO("队列名称：{}", name);

  amqp_channel_t channel = nextChannel_++;
  if (lost_) {
    LOG_ERROR("Failed to declare a queue:,{}{}", name, "connection closed");
    return;
  }
  if (channel != ch_) {
    amqp_channel_open(conn_, channel);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      LOG_ERROR("Failed to declare a queue:,{}channel.open: {}", name, ReplyText(r));
      settleFailedRpc(r, channel);
      return;
    }
  }

  amqp_queue_declare_ok_t* declared =
      amqp_queue_declare(conn_, channel, TextBytes(name), /*passive=*/0, /*durable=*/0,
                         /*exclusive=*/0, /*auto_delete=*/1, amqp_empty_table);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (declared == nullptr || r.reply_type != AMQP_RESPONSE_NORMAL) {
    LOG_ERROR("Failed to declare a queue:,{}{}", name, ReplyText(r));
    settleFailedRpc(r, channel);
    return;
  }
  // An empty name asks the broker to make one up; consume the queue it declared.
  std::string queue = BytesText(declared->queue);

  // Acknowledged after handling, and never more than the prefetch outstanding: a flood waits in
  // the broker, and a command behind it still arrives in turn.
  if (amqp_basic_qos(conn_, channel, 0, kPrefetch, /*global=*/0) != nullptr) {
    amqp_basic_consume(conn_, channel, TextBytes(queue), amqp_empty_bytes, /*no_local=*/0,
                       /*no_ack=*/0, /*exclusive=*/0, amqp_empty_table);
  }
  r = amqp_get_rpc_reply(conn_);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    LOG_ERROR("Failed to register a consumer,queuename:{}{}", name, ReplyText(r));
    settleFailedRpc(r, channel);
    return;
  }
  consumers_[channel] = std::make_unique<SerialQueue>(wake_);
}

// Starts one consumer per name of the ";"-separated list; every piece counts, empty ones too.
void Session::worker(const std::string& que) {
  for (const std::string& name : util::SplitAll(que, ';')) startConsumer(name);
}

// The queue of a channel stops delivering (its channel was closed or its consumer cancelled).
void Session::endConsumer(amqp_channel_t channel) {
  auto it = consumers_.find(channel);
  if (it == consumers_.end()) return;
  it->second->Close();
  retired_.push_back(std::move(it->second));
  consumers_.erase(it);
}

// A method frame that arrived where a delivery was expected.
void Session::handleMethodFrame(const amqp_frame_t& frame) {
  switch (frame.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      amqp_channel_close_ok_t ok{};
      if (amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) !=
          AMQP_STATUS_OK) {
        lost_ = true;
      }
      endConsumer(frame.channel);
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD:
      endConsumer(frame.channel);
      break;
    case AMQP_CONNECTION_CLOSE_METHOD: {
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      lost_ = true;
      break;
    }
    default:
      break;
  }
}

// Sends the acknowledgements of what the queue threads handled.
void Session::sendAcks() {
  uint64_t drained;
  while (::read(wake_, &drained, sizeof drained) > 0) {
  }
  for (auto& [channel, consumer] : consumers_) {
    for (uint64_t tag : consumer->TakeAcks()) {
      if (amqp_basic_ack(conn_, channel, tag, /*multiple=*/0) != AMQP_STATUS_OK) {
        lost_ = true;
        return;
      }
    }
  }
}

// Waits until the connection has bytes to read or a queue thread has acknowledgements to send,
// at most kFrameWait.
void Session::waitForWork() {
  if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) return;
  pollfd fds[2] = {{amqp_get_sockfd(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
  int timeout = static_cast<int>(std::chrono::duration_cast<milliseconds>(kFrameWait).count());
  while (::poll(fds, 2, timeout) < 0 && errno == EINTR) {
  }
}

// Reads the content of the delivery that frame announced. The body is collected only up to
// kMaxBodyBytes: a bigger one is read off the connection frame by frame, never held whole, and
// refused. Its queue's thread gets the rest; a delivery nobody takes goes back unacknowledged.
void Session::readDelivery(const amqp_frame_t& frame) {
  amqp_channel_t channel = frame.channel;
  uint64_t tag = static_cast<amqp_basic_deliver_t*>(frame.payload.method.decoded)->delivery_tag;

  // The broker writes a delivery's frames back to back; anything else in between means the
  // stream cannot be trusted, and the connection is dropped.
  auto next = [&](amqp_frame_t* f, uint8_t type) {
    timeval limit{static_cast<time_t>(kRpcTimeout.count()), 0};
    return amqp_simple_wait_frame_noblock(conn_, f, &limit) == AMQP_STATUS_OK &&
           f->channel == channel && f->frame_type == type;
  };
  amqp_frame_t f;
  if (!next(&f, AMQP_FRAME_HEADER)) {
    lost_ = true;
    return;
  }
  uint64_t size = f.payload.properties.body_size;
  bool keep = size <= kMaxBodyBytes;
  std::string body;
  if (keep) body.reserve(size);
  for (uint64_t got = 0; got < size;) {
    if (!next(&f, AMQP_FRAME_BODY)) {
      lost_ = true;
      return;
    }
    got += f.payload.body_fragment.len;
    if (keep) body.append(BytesText(f.payload.body_fragment));
    amqp_maybe_release_buffers_on_channel(conn_, channel);
  }

  auto it = consumers_.find(channel);
  if (it == consumers_.end()) return;
  if (keep) status::RecordBrokerCommand(body);
  if (!keep) {
    LOG_ERROR("MQ消息过大，已拒收: {} 字节，上限 {} 字节", size, kMaxBodyBytes);
  } else if (it->second->Push(tag, std::move(body))) {
    return;
  } else {
    LOG_ERROR("MQ消息队列已满，消息退回: 上限 {} 条", SerialQueue::kMaxPending);
  }
  if (amqp_basic_reject(conn_, channel, tag, /*requeue=*/keep ? 1 : 0) != AMQP_STATUS_OK) {
    lost_ = true;
  }
}

// Reads the connection until it closes: deliveries go to their queue's thread, their
// acknowledgements go back as the threads report them, and heartbeats are serviced inside the
// reads. This is the wait for the close notification; a broker that stops, dies or goes silent
// ends it within about two heartbeat intervals.
void Session::pumpUntilClosed() {
  while (conn_ != nullptr && !lost_ && !stop_.Stopped()) {
    reapRetired(false);
    sendAcks();
    if (lost_) break;
    amqp_maybe_release_buffers(conn_);
    waitForWork();
    amqp_frame_t frame;
    // Never blocks: waitForWork did the waiting, and the read still sends a heartbeat that is due
    // and notices one that is overdue from the broker.
    timeval now{0, 0};
    int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &now);
    if (rc == AMQP_STATUS_TIMEOUT) continue;
    if (rc != AMQP_STATUS_OK) {
      lost_ = true;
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

util::Status Session::connectMQ() {
  while (true) {
    if (stop_.Stopped()) return util::Status::Error(util::Code::kCancelled, "stopped");
    config::UpdateAppConfig([](config::Config& c) {
      if (c.RM.RServerPort == 0) c.RM.RServerPort = kDefaultPort;
    });
    std::shared_ptr<const config::Config> cfg = config::AppConfig();
    const config::RabbitMQ& rm = cfg->RM;
    status::RecordBrokerDialing(fmt::format("{}:{}", rm.RServerIP, rm.RServerPort));
    util::StatusOr<amqp_connection_state_t> dialed = Dial(rm);
    err_ = dialed.status();
    if (!err_.ok()) {
      LOG_ERROR("{}: {}", "Failed to connect to RabbitMQ", err_.message());
      status::RecordBrokerError(err_.message());
      if (!stop_.WaitAbout(kDialRetry))
        return util::Status::Error(util::Code::kCancelled, "stopped");
      continue;
    }
    conn_ = *dialed;
    lost_ = false;

    constexpr amqp_channel_t kFirstChannel = 1;
    amqp_channel_open(conn_, kFirstChannel);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      err_ = ReplyStatus(r);
      LOG_ERROR("{}: {}", "Failed to open channel", err_.message());
      status::RecordBrokerError(err_.message());
      settleFailedRpc(r, kFirstChannel);
      closeConnection(/*graceful=*/true);
      return err_;
    }
    ch_ = kFirstChannel;
    nextChannel_ = kFirstChannel;  // the first queue takes it

    LOG_INFO("amqp链接成功:{}", ConnectionAddress(rm, business::kMasked));
    worker(config::AppConfig()->RM.RQueueName);
    status::RecordBrokerConnected(fmt::format("{}:{}", rm.RServerIP, rm.RServerPort),
                                  config::AppConfig()->RM.RQueueName);
    return util::Status::OK();
  }
}

void Session::handleDisconnects() {
  while (true) {
    pumpUntilClosed();
    if (stop_.Stopped()) break;
    status::RecordBrokerLost();
    util::PlainLog("Connection closed, retrying...");
    if (!stop_.WaitAbout(kReconnectDelay)) break;
    err_ = connectMQ();
    if (stop_.Stopped()) break;
    if (!err_.ok()) {
      util::PlainLog(
          fmt::format("Failed to reconnect: {}. Retrying after delay...", err_.message()));
      continue;
    }
    util::PlainLog("Reconnected to RabbitMQ");
  }
  closeConnection(/*graceful=*/false);
  reapRetired(/*wait=*/true);
}

void Session::StartMQ() {
  if (!util::StringIsNullOrEmpty(config::AppConfig()->RegisterUrl)) {
    if (!business::RegisterForBroker(stop_)) {
      status::RecordBrokerStopped(status::Broker::kEnded, {status::Kind::kBrokerAnswerUnusable});
      return;
    }
  }
  std::shared_ptr<const config::Config> cfg = config::AppConfig();
  if (util::StringIsNullOrEmpty(cfg->RM.RServerIP) ||
      util::StringIsNullOrEmpty(cfg->RM.RUserName) ||
      util::StringIsNullOrEmpty(cfg->RM.RPassWord)) {
    status::RecordBrokerStopped(status::Broker::kOff, {status::Kind::kBrokerNotConfigured});
    return;
  }
  std::string queue = queueNameFor(cfg->Mac);
  config::LearnBrokerSettings([&](config::RabbitMQ& rm) { rm.RQueueName = queue; });

  err_ = connectMQ();
  if (!err_.ok()) {
    status::RecordBrokerStopped(status::Broker::kEnded, status::Outcome::Failed(err_.message()));
    reapRetired(/*wait=*/true);
    return;
  }
  handleDisconnects();
}

}  // namespace amqp
