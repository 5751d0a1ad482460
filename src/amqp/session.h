// The remote command channel: one broker session, its connection, its queue consumers and the
// supervision that reconnects after a loss.
//
//   auto session = std::make_shared<amqp::Session>();
//   std::thread([session] { session->StartMQ(); }).detach();  // one of the service's workers
//   ...
//   session->Stop();  // from any thread: StartMQ returns within about a second
//
// The thread running StartMQ alone owns the connection: rabbitmq-c is not thread-safe and services
// heartbeats only inside its own calls, so that thread waits for frames with a short timeout and
// hands every delivery to the SerialQueue of its queue, where messages are handled one after the
// other while other queues run side by side. Each queue has a channel of its own on the connection,
// so a queue the broker refuses (a failed declare closes the channel) leaves the others consuming.
// Deliveries are acknowledged once handled, with at most kPrefetch outstanding per queue, so a
// flood of messages waits in the broker; a body over 64 KiB is refused unread into memory. A
// session is destroyed only once its worker has returned.
#pragma once

#include <amqp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "amqp/serial_queue.h"
#include "util/error.h"
#include "util/stop_signal.h"

namespace amqp {

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The broker worker: registers or takes the broker settings from the file, connects, consumes
  // the computer's queue and reconnects after a loss. Returns only when it gives up or is stopped.
  void StartMQ();

  // Makes the running worker give up at its next check, within about a second: its connection is
  // dropped and its queue threads are waited for. Safe from any thread; a stopped session stays
  // stopped.
  void Stop();

 private:
  // The connection cycle and the supervision loop StartMQ runs after its bootstrap; each
  // connection consumes the queue list of the current record at that moment.
  util::Status connectMQ();
  void handleDisconnects();
  void worker(const std::string& que);
  void startConsumer(const std::string& name);
  void endConsumer(amqp_channel_t channel);
  void settleFailedRpc(const amqp_rpc_reply_t& r, amqp_channel_t channel);
  void retireConsumers();
  void reapRetired(bool wait);
  void closeConnection(bool graceful);
  void handleMethodFrame(const amqp_frame_t& frame);
  void sendAcks();
  void waitForWork();
  void readDelivery(const amqp_frame_t& frame);
  void pumpUntilClosed();

  util::StopSignal stop_;
  // Everything below is touched only by the worker's thread.
  amqp_connection_state_t conn_ = nullptr;
  amqp_channel_t ch_ = 0;
  util::Status err_;
  // The connection is broken (socket error, heartbeat timeout, connection.close): nothing more is
  // sent on it.
  bool lost_ = false;
  amqp_channel_t nextChannel_ = 1;
  std::map<amqp_channel_t, std::unique_ptr<SerialQueue>> consumers_;  // of conn_, by channel
  std::vector<std::unique_ptr<SerialQueue>> retired_;  // streams closed, maybe still handling
  // Written by the queue threads when they have acknowledgements to send.
  int wake_;
};

}  // namespace amqp
