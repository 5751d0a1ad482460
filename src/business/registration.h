// Device registration and the status report: how the platform learns of this computer.
//
//   std::string answer = business::Register();  // empty when the call failed (already logged)
//   business::UploadDevice();                   // every maintenance pass
#pragma once

#include <string>

namespace business {

// Registers the computer; the response text, or empty text when the call failed.
std::string Register();
// Sends the status report (CPU, disk, memory) when UploadUrl begins with "http".
void UploadDevice();

}  // namespace business
