#include "monitor/in_process.h"

namespace monitor {

void ServeInProcess() {}

}  // namespace monitor
