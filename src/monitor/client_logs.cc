#include "monitor/handlers.h"

namespace monitor {

void HandleClientLogs(const WorkerIdentity&, const ClientLogs&, Reply* reply) {
  reply->code = util::Code::kRefused;
  reply->message = "not available";
}

}  // namespace monitor
