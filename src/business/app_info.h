// AppInfo: what the agent reads from the meeting client's version file (package.json).
//
//   business::AppInfo info;
//   util::Status st = util::json::Decode(text, &info);  // "version" must be a JSON string
//   if (st.ok()) use(info.Version);                      // empty when the file has no "version"
//
// Shared by the client update and the version query of the client-launch API.
#pragma once

#include <string>

#include "util/json.h"

namespace business {

struct AppInfo {
  std::string Version;

  static void JsonFields(util::json::Fields<AppInfo>& f) { f.Text("version", &AppInfo::Version); }
};

}  // namespace business
