#include "server/workers.h"

namespace server {

void StartUpServer() {}

}  // namespace server
