// Every platform endpoint the agent calls, in one place.
#pragma once

namespace business::endpoints {

// Appended to RegisterUrl.
inline constexpr const char* kRegisterDevice = "/registerdevice";
// Appended to UploadUrl.
inline constexpr const char* kCurrentStatus = "/getCurrentStatus";
// Appended to the base address of the platform address handed in by a launch request.
inline constexpr const char* kIsUpdate = "/rest/videomeeting/IsUpdate";
inline constexpr const char* kUploadFileInfo = "/rest/videoMonitor/getUploadFileInfo";
inline constexpr const char* kUploadClientLog = "/rest/videoMonitor/uploadClientLog";
// Appended to TransferUrl: the first when it already holds "/rest/", the second otherwise.
inline constexpr const char* kPluginMsgUnderRest = "/sendPluginMQMsg";
inline constexpr const char* kPluginMsg = "/rest/padv7/sendPluginMQMsg";

}  // namespace business::endpoints
