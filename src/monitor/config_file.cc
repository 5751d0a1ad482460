#include "monitor/handlers.h"

namespace monitor {

void HandleSaveConfig(const WorkerIdentity&, const SaveConfig&, Reply* reply) {
  reply->code = util::Code::kRefused;
  reply->message = "not available";
}

void HandleReadConfig(const WorkerIdentity&, const ReadConfig&, Reply* reply) {
  reply->code = util::Code::kRefused;
  reply->message = "not available";
}

}  // namespace monitor
