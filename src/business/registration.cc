#include "business/business.h"

namespace business {

std::string Register() { return ""; }
void UploadDevice() {}

}  // namespace business
