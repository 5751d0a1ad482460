#include "monitor/handlers.h"

namespace monitor {

void HandleInstallUpdate(const WorkerIdentity&, const InstallUpdate&, util::UniqueFd,
                         Reply* reply) {
  reply->code = util::Code::kRefused;
  reply->message = "not available";
}

}  // namespace monitor
