/*
 * Fills one router with the console's pages and commands and serves it on the configured port.
 * StartWeb hands SetUpWeb to StartListener as the set-up step, and a template failure comes back
 * as its status before any route is added.
 */
#include "server/web_console.h"

#include "config/config.h"
#include "server/launch_api.h"
#include "server/listener.h"
#include "server/relay.h"
#include "server/settings_pages.h"
#include "server/status_page.h"
#include "server/video_bridge.h"
#include "util/location.h"

namespace server {

util::Status SetUpWeb(http::Router& r) {
  util::Status st = r.LoadHTMLGlob(util::GetExeUpPath() + "/web/html/*");
  if (!st.ok()) return st;

  // The settings pages ask PAM, which may take seconds.
  r.GET("/", ShowConfig, http::kWaitsOnLogin);
  r.GET("/config", ShowConfig, http::kWaitsOnLogin);
  r.GET("/check", ShowCheck, http::kWaitsOnLogin);
  // The status routes ask for no sign-in, so unlike the settings pages they are registered without
  // a wait class.
  r.GET("/status", ShowStatus);
  r.GET("/status.json", StatusJSON);
  r.GET("/closeForm", CloseForm, http::kWaitsOnPlatform, BridgeBusy);
  r.POST("/closeForm", CloseForm, http::kWaitsOnPlatform, BridgeBusy);
  r.POST("/updateConf", UpdateConf, http::kSavesSettings, http::kSettingsBody);
  r.GET("/pcmac", pcmacHandler, http::kNoWait, http::kCommandBody);
  RegisterLaunchRoutes(r);
  r.POST("/EnterEnvironment", EnterEnvironment, http::kMayWait, http::kCommandBody);
  r.POST("/transfermsg", transfermsgHandler, http::kWaitsOnPlatform, transfermsgBusy);
  return util::Status::OK();
}

void StartWeb() {
  // The port is passed as a pointer to a Config member, so no port value is read here.
  StartListener({"webconsole", &config::Config::WebPort, SetUpWeb, "启动web,端口：",
                 "启动web异常:", WarnRelayTimeout, /*recovers=*/true});
}

}  // namespace server
