#include "util/monitor_link.h"

namespace util::monitor_link {

void Connect(int) {}

bool Connected() { return false; }

Status Call(const Request&, Reply*, int) { return Status::Error(Code::kIo, "no monitor"); }

}  // namespace util::monitor_link
