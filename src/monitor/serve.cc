#include "monitor/serve.h"

namespace monitor {

void Serve(int, const WorkerIdentity&) {}

}  // namespace monitor
