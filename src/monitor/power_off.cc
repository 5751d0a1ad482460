#include "monitor/handlers.h"

namespace monitor {

void HandlePowerOff(const WorkerIdentity&, const PowerOff&, Reply* reply) {
  reply->code = util::Code::kRefused;
  reply->message = "not available";
}

}  // namespace monitor
