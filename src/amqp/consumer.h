// The remote command channel: broker bootstrap, queue consumers and connection supervision.
//
//   std::thread(amqp::StartMQ).detach();  // one of the service's long-lived workers
//
// StartMQ's thread alone owns the broker connection: rabbitmq-c is not thread-safe and services
// heartbeats only inside its own calls, so that thread waits for frames with a short timeout and
// hands every delivery to the thread of its queue, where messages are handled one after the other
// while other queues run side by side. Each queue has a channel of its own on the connection, so
// a queue the broker refuses (a failed declare closes the channel) leaves the others consuming.
// Deliveries are acknowledged once handled, with at most ten outstanding per queue, so a flood of
// messages waits in the broker; a body over 64 KiB is refused unread into memory.
#pragma once

#include "util/error.h"

namespace amqp {

// The broker worker: registers or takes the broker settings from the file, connects, consumes the
// computer's queue and reconnects after a loss. Returns only when it gives up.
void StartMQ();

namespace internal {

// The connection cycle and the supervision loop that StartMQ runs after its bootstrap; tests call
// them directly (on one thread, as StartMQ does) to consume queue lists of their own.
util::Status connectMQ();
void handleDisconnects();

// Makes the running broker worker give up at its next check, within about a second: its
// connection is dropped and its queue threads are waited for. ResetForTesting lets the next run
// proceed normally.
void StopForTesting();
void ResetForTesting();

}  // namespace internal

}  // namespace amqp
