// The platform's answer to the meeting-client update check, and the update itself.
//
//   business::AutoUpdateMeet("http://platform:8080/page?x=1");  // asks
//   .../rest/videomeeting/IsUpdate
//
// AutoUpdateMeet sends the installed version, and when the platform says an update is due,
// downloads <installation root>/update.zip and installs it into the client's application directory
// as one step (monitor/client_install.h), waiting while the client runs.
// With `updatekey` set, only a package whose custom.signature verifies under that key is
// unpacked (util/signature.h); a refused one is removed. Every outcome is logged or printed;
// nothing is returned.
#pragma once

#include <string>

#include "util/json.h"

namespace business {

struct UpdateAppCustom {
  std::string Url;
  std::string AttachSize;  // decimal text; the platform never sends it as a number
  std::string Signature;   // base64 Ed25519 signature over the package's bytes; may be absent

  static void JsonFields(util::json::Fields<UpdateAppCustom>& f) {
    f.Text("url", &UpdateAppCustom::Url);
    f.Text("attachsize", &UpdateAppCustom::AttachSize);
    f.Text("signature", &UpdateAppCustom::Signature);
  }
};

struct UpdateAppStatus {
  long long Code = 0;  // 1: an update is due

  static void JsonFields(util::json::Fields<UpdateAppStatus>& f) {
    f.Int("code", &UpdateAppStatus::Code);
  }
};

struct UpdateApp {
  UpdateAppCustom Custom;
  UpdateAppStatus Status;

  static void JsonFields(util::json::Fields<UpdateApp>& f) {
    f.Object("custom", &UpdateApp::Custom);
    f.Object("status", &UpdateApp::Status);
  }
};

// Asks the platform whether a meeting-client update is due and installs it.
void AutoUpdateMeet(const std::string& url);

// Where the package is downloaded to: "<installation root>/update.zip".
std::string UpdatePackagePath();

}  // namespace business
