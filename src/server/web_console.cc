#include "server/web_console.h"

#include <stdexcept>

#include "config/config.h"
#include "config/config_loader.h"
#include "server/launch_api.h"
#include "server/listener.h"
#include "server/relay.h"
#include "server/settings_pages.h"
#include "server/status_page.h"
#include "server/video_bridge.h"
#include "util/location.h"
#include "util/log.h"

namespace server {

util::Status SetUpWeb(http::Router& r) {
  util::Status st = r.LoadHTMLGlob(util::GetExeUpPath() + "/web/html/*");
  if (!st.ok()) return st;

  // The settings pages ask PAM, which may take seconds.
  r.GET("/", ShowConfig, http::kWaitsOnLogin);
  r.GET("/config", ShowConfig, http::kWaitsOnLogin);
  r.GET("/check", ShowCheck, http::kWaitsOnLogin);
  r.GET("/status", ShowStatus);
  r.GET("/status.json", StatusJSON);
  r.GET("/closeForm", CloseForm, http::kWaitsOnPlatform, BridgeBusy);
  r.POST("/closeForm", CloseForm, http::kWaitsOnPlatform, BridgeBusy);
  r.POST("/updateConf", UpdateConf, http::kSavesSettings, http::kSettingsBody);
  r.GET("/pcmac", pcmacHandler, http::kNoWait, http::kCommandBody);
  r.POST("/OpenNewClient", OpenNewClient, http::kMayWait, http::kCommandBody);
  r.POST("/OpenPWClient", OpenNewClient, http::kMayWait, http::kCommandBody);
  r.POST("/OpenJGClient", OpenJGClient, http::kMayWait, http::kCommandBody);
  r.POST("/OpenJGNewClient", OpenJGClient, http::kMayWait, http::kCommandBody);
  r.POST("/EnterEnvironment", EnterEnvironment, http::kMayWait, http::kCommandBody);
  r.POST("/getVersion", GetMeetVer, http::kNoWait, http::kCommandBody);
  r.POST("/transfermsg", transfermsgHandler, http::kWaitsOnPlatform, transfermsgBusy);
  return util::Status::OK();
}

void StartWeb() {
  // The worker's own recovery: whatever goes wrong in its set-up or its listener ends the worker
  // with one line, and leaves the other listeners running.
  try {
    std::unique_ptr<http::Router> r = NewListenerRouter();
    util::Status st = SetUpWeb(*r);
    if (!st.ok()) throw std::runtime_error(st.message());
    long long port = config::AppConfig()->WebPort;
    LOG_INFO("启动web,端口：{}", port);
    WarnRelayTimeout();
    // While it retries, a failure is told with the same two lines the worker's end writes.
    st = Serve(*r, port, "webconsole", [](const util::Status& failure) {
      LOG_ERROR("启动web异常:{}", failure.message());
      LOG_ERROR("err:{}", failure.message());
    });
    if (!st.ok()) {
      LOG_ERROR("启动web异常:{}", st.message());
      throw std::runtime_error(st.message());
    }
  } catch (const std::exception& e) {
    LOG_ERROR("err:{}", e.what());
  } catch (...) {
    LOG_ERROR("err:{}", "unknown failure");
  }
}

}  // namespace server
