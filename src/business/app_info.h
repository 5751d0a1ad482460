// AppInfo: what the agent reads from the meeting client's version file (package.json).
//
//   business::AppInfo info;
//   util::Status st = util::json::Decode(text, &info);  // "version" must be a JSON string
//   if (st.ok()) use(info.Version);                      // empty when the file has no "version"
//
// Shared by the client update (in the monitor too) and the version query of the client-launch
// API; it is util::meeting_client's, named here for the business code.
#pragma once

#include "util/meeting_client_paths.h"

namespace business {

using util::meeting_client::AppInfo;

}  // namespace business
