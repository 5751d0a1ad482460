// The thread that handles one queue's deliveries, one after the other, in delivery order.
//
//   amqp::SerialQueue q(wakeFd);          // its thread starts at once
//   if (!q.Push(tag, body)) reject(tag);  // full or closed: the delivery stays with the caller
//   for (uint64_t tag : q.TakeAcks()) ack(tag);
//
// A slow command holds up neither the connection's heartbeats nor the other queues. A delivery is
// acknowledged once it was handled: the thread notes its tag and writes to the wake descriptor
// (an eventfd), so the connection's thread, which alone may send on the connection, sends the
// acknowledgement. Destroying the queue closes it and joins its thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "util/mutex.h"

namespace amqp {

// Deliveries the broker may have outstanding per queue before the agent acknowledges one: enough
// to keep a busy queue flowing, few enough that a flood waits in the broker, not in the agent.
inline constexpr uint16_t kPrefetch = 10;

class SerialQueue {
 public:
  // Deliveries waiting for the thread. The prefetch keeps the broker below it; it only stops a
  // broker that ignored the prefetch from growing the queue without end.
  static constexpr size_t kMaxPending = 4 * kPrefetch;

  explicit SerialQueue(int wake);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // False when the queue is full or closed (the delivery is left unacknowledged with the caller).
  bool Push(uint64_t tag, std::string body) EXCLUDES(mu_);

  // The tags handled since the last call, in order.
  std::vector<uint64_t> TakeAcks() EXCLUDES(mu_);

  // The delivery stream has closed. Deliveries not yet handled were never acknowledged, so the
  // broker hands them out again (or they went with it): they are dropped here, and only the one
  // being handled finishes.
  void Close() EXCLUDES(mu_);

  // The thread has finished (after Close); joining it will not wait.
  bool Done() const { return done_.load(); }

 private:
  struct Delivery {
    uint64_t tag;
    std::string body;
  };

  void run() EXCLUDES(mu_);

  const int wake_;
  util::Mutex mu_;
  util::CondVar cv_;  // signalled when a delivery arrives or the queue closes
  std::deque<Delivery> pending_ GUARDED_BY(mu_);
  std::vector<uint64_t> acks_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it starts once the members it uses exist
};

}  // namespace amqp
