// The video-bridge listener and the handlers that forward a page's video requests to the video
// bridge, a separate component on the loopback address (util::VideoBridgeAddress()).
//
//   std::thread(server::StartYQServer).detach();   // serves AppConfig()->YQPort until it fails
//   router.GET("/closeForm", server::CloseForm);  // the web console routes CloseForm itself
//
// Each handler posts an empty "text/plain" body to the bridge once and ignores the incoming
// request's body, query and headers. Any answer of the bridge counts as success; no answer gives
// the envelope "暂不支持". Replies are always 200.
#pragma once

#include "http/router.h"

namespace server {

// Posts to <bridge>/quit.
void CloseForm(http::Context& c);
// Posts to <bridge>/closeVideo.
void CloseVideo(http::Context& c);
// Posts to <bridge>/openVideo.
void OpenVideo(http::Context& c);
// Posts to <bridge>/getVideoImage and passes the answer on as "imageinfo".
void GetVideoImage(http::Context& c);

// The answer the bridge's routes (and CloseForm) give when too many wait on the bridge already:
// the same envelope as when the bridge does not answer.
void BridgeBusy(http::Context& c);

// Registers the video-bridge listener's routes (POST /closeVideo, /openVideo, /getVideoImage).
void RegisterVideoRoutes(http::Router& r);

// The video-bridge listener's worker; returns when listening fails.
void StartYQServer();

}  // namespace server
