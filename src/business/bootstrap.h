// Where the broker settings come from before the first connection: the platform's registration
// answer, or the configuration file as it is.
//
//   if (!business::RegisterForBroker(stop)) return;  // answer unusable: the worker gives up
#pragma once

#include "util/stop_signal.h"

namespace business {

// Registers until the platform answers (reloading the configuration before each attempt, 20 s
// between them), then writes the broker settings of its answer into the current record. False
// when the answer is unusable or stop came first; the reason is logged and recorded.
[[nodiscard]] bool RegisterForBroker(util::StopSignal& stop);

}  // namespace business
