#include "business/business.h"

namespace business {

void AutoUpdateMeet(const std::string&) {}

}  // namespace business
