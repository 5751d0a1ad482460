// The settings pages of the web console: show the configuration, show it read-only, save it.
//
//   router.GET("/config", server::ShowConfig, http::kMayWait);
//   router.GET("/check", server::ShowCheck, http::kMayWait);
//   router.POST("/updateConf", server::UpdateConf, http::kMayWait);
//
// They answer only where server::guard::RefuseSettings lets them (server/guard.h): a person at
// this computer, in its own browser, who signs in as an administrator. That check may take
// seconds, so the routes must be registered with kMayWait.
// The rules of building, saving and showing the record live in config/config_edit.h.
#pragma once

#include "http/router.h"

namespace server {

// Reloads the configuration and renders "config.html".
void ShowConfig(http::Context& c);
// Reloads the configuration and renders "check.html".
void ShowCheck(http::Context& c);
// Saves the posted form to config.json, reloads and renders "config.html" with "已保存" above the
// form. A form with values out
// of range is not saved: "config.html" again (200) with the values as posted and each refusal
// beside its input. When the file cannot be written it prints "Error writing JSON to file:", logs
// the file and the error at error level and answers 500 with "savefailed.html" naming both.
void UpdateConf(http::Context& c);

}  // namespace server
