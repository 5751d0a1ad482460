#include "monitor/handlers.h"

namespace monitor {

void HandleStartProgram(const WorkerIdentity&, const StartProgram&, Reply* reply) {
  reply->code = util::Code::kRefused;
  reply->message = "not available";
}

void HandlePeerOwner(const WorkerIdentity&, const PeerOwnerQuery&, Reply* reply) {
  reply->code = util::Code::kRefused;
  reply->message = "not available";
}

}  // namespace monitor
