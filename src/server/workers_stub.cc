/*
 * Empty worker entry points: each returns at once without starting anything.
 */
#include "server/workers.h"

namespace server {

void StartUpServer() {}
void StartYQServer() {}
void StartWeb() {}

}  // namespace server
