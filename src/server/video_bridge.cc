#include "server/workers.h"

namespace server {

void StartYQServer() {}

}  // namespace server
