#include "server/video_bridge.h"

#include <string>

#include "client/httpclient.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/trusted_hosts.h"
#include "server/listener.h"
#include "server/result.h"
#include "util/log.h"
#include "util/seams.h"

namespace server {

namespace {

constexpr const char* kNotSupported = "暂不支持";

// The bridge's answer body, or nullopt when no answer came (DoPost has logged why). Any local user
// can listen on the bridge's port while the bridge is down, so its answer may not send the agent
// anywhere: a redirect ends the call.
std::optional<std::string> postToBridge(const char* path) {
  const std::string bridge = util::VideoBridgeAddress();
  util::StatusOr<client::Response> r =
      client::DoPost(bridge + path, "", config::HostCheckOf({bridge}), client::Redirects::kNever);
  if (!r.ok()) return std::nullopt;
  return std::move(r->body);
}

void forward(http::Context& c, const char* path) {
  if (!postToBridge(path)) return BridgeBusy(c);
  c.JSON(200, SuccessResult());
}

}  // namespace

void BridgeBusy(http::Context& c) { c.JSON(200, ErrorResult(kNotSupported)); }

void CloseForm(http::Context& c) { forward(c, "/quit"); }
void CloseVideo(http::Context& c) { forward(c, "/closeVideo"); }
void OpenVideo(http::Context& c) { forward(c, "/openVideo"); }

void GetVideoImage(http::Context& c) {
  std::optional<std::string> body = postToBridge("/getVideoImage");
  if (!body) return BridgeBusy(c);
  util::Console("image:" + util::LogValue(*body));
  // The bridge's bytes go out as a JSON text; the writer replaces what is not UTF-8.
  c.JSON(200, SuccessResult(util::json::Json{{"imageinfo", *body}}));
}

void RegisterVideoRoutes(http::Router& r) {
  r.POST("/closeVideo", CloseVideo, http::kWaitsOnPlatform, BridgeBusy);
  r.POST("/openVideo", OpenVideo, http::kWaitsOnPlatform, BridgeBusy);
  r.POST("/getVideoImage", GetVideoImage, http::kWaitsOnPlatform, BridgeBusy);
}

void StartYQServer() {
  StartListener({"videobridge", &config::Config::YQPort,
                 [](http::Router& r) {
                   RegisterVideoRoutes(r);
                   return util::Status::OK();
                 },
                 "启动 云签 Server suc,端口：", "启动 HTTP Server 失败 -> "});
}

}  // namespace server
