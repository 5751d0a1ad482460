// Where the broker settings come from before the first connection: the platform's registration
// answer, or the configuration file as it is.
//
//   if (!amqp::RegisterForBroker(stop)) return;  // answer unusable: the worker gives up
//   std::string queue = amqp::QueueNameFor(cfg->Mac);
#pragma once

#include <string>

#include "amqp/stop_signal.h"

namespace amqp {

// Registers until the platform answers (reloading the configuration before each attempt, 20 s
// between them), then writes the broker settings of its answer into the current record. False
// when the answer is unusable or stop came first; the reason is logged and recorded.
[[nodiscard]] bool RegisterForBroker(StopSignal& stop);

// The queue that the broker's MQTT plug-in keeps for the client named after the MAC address.
std::string QueueNameFor(const std::string& mac);

}  // namespace amqp
