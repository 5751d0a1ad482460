#include "monitor/handlers.h"

namespace monitor {

void HandleCheckAdmin(const WorkerIdentity&, const CheckAdmin&, Reply* reply) {
  reply->code = util::Code::kRefused;
  reply->message = "not available";
}

}  // namespace monitor
