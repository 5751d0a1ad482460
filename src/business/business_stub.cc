/*
 * Do-nothing platform services; registration answers empty, which RegisterForBroker treats as
 * "retry".
 */
#include "business/business.h"

namespace business {

std::string Register() { return ""; }
void UploadDevice() {}
void AutoUpdateMeet(const std::string&) {}
void GetUploadLogInfo(const std::string&) {}

}  // namespace business
