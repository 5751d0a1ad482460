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

util::Status SetUpWeb(Router& r) {
  util::Status st = r.LoadHTMLGlob(util::GetExeUpPath() + "/web/html/*");
  if (!st.ok()) return st;

  // The settings pages ask PAM, which may take seconds.
  r.GET("/", ShowConfig, kWaitsOnLogin);
  r.GET("/config", ShowConfig, kWaitsOnLogin);
  r.GET("/check", ShowCheck, kWaitsOnLogin);
  r.GET("/status", ShowStatus);
  r.GET("/status.json", StatusJSON);
  r.GET("/closeForm", CloseForm, kWaitsOnPlatform, BridgeBusy);
  r.POST("/closeForm", CloseForm, kWaitsOnPlatform, BridgeBusy);
  r.POST("/updateConf", UpdateConf, kSavesSettings, kSettingsBody);
  r.GET("/pcmac", pcmacHandler, kNoWait, kCommandBody);
  r.POST("/OpenNewClient", OpenNewClient, kMayWait, kCommandBody);
  r.POST("/OpenPWClient", OpenNewClient, kMayWait, kCommandBody);
  r.POST("/OpenJGClient", OpenJGClient, kMayWait, kCommandBody);
  r.POST("/OpenJGNewClient", OpenJGClient, kMayWait, kCommandBody);
  r.POST("/EnterEnvironment", EnterEnvironment, kMayWait, kCommandBody);
  r.POST("/getVersion", GetMeetVer, kNoWait, kCommandBody);
  r.POST("/transfermsg", transfermsgHandler, kWaitsOnPlatform, transfermsgBusy);
  return util::Status::OK();
}

void StartWeb() {
  // The worker's own recovery: whatever goes wrong in its set-up or its listener ends the worker
  // with one line, and leaves the other listeners running.
  try {
    std::unique_ptr<Router> r = NewListenerRouter();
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
