// Platform services: registration, status report, meeting-client update and client logs.
#pragma once

#include <string>

namespace business {

// Registers the computer; the response text, or empty text when the call failed.
std::string Register();
// Sends the status report (CPU, disk, memory) when UploadUrl begins with "http".
void UploadDevice();
// Asks the platform whether a meeting-client update is due and installs it.
void AutoUpdateMeet(const std::string& url);
// Deletes client logs older than six months, then uploads the logs the platform asks for.
void GetUploadLogInfo(const std::string& url);

}  // namespace business
