#include "server/workers.h"

namespace server {

void StartWeb() {}

}  // namespace server
