#include "business/business.h"

namespace business {

void GetUploadLogInfo(const std::string&) {}

}  // namespace business
