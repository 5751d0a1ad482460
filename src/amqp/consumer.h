// The remote command channel: broker bootstrap, queue consumers and connection supervision.
#pragma once

namespace amqp {

// The broker worker: registers or takes the broker settings from the file, connects, consumes the
// computer's queue and reconnects after a loss. Returns only when it gives up.
void StartMQ();

}  // namespace amqp
