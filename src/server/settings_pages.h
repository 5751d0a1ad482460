// The settings pages of the web console: show the configuration, show it read-only, save it.
//
//   router.GET("/config", server::ShowConfig, server::kMayWait);
//   router.GET("/check", server::ShowCheck, server::kMayWait);
//   router.POST("/updateConf", server::UpdateConf, server::kMayWait);
//
// The listeners answer every origin with CORS "*", so these pages guard themselves: they answer
// only connections from this computer (the TCP peer is a loopback address; forwarding headers do
// not count), only when the Host header is an IP literal or "localhost" (a DNS-rebinding page
// carries its own name), and refuse a request whose Origin (for a save, without Origin, its
// Referer) names another host or port than the request's Host, or whose Sec-Fetch-Site is other
// than "same-origin" or "none". Then they ask for the HTTP Basic credentials of an administrator
// of this computer (server/admin_auth.h): none or wrong ones get 401 with a challenge (wrong ones
// after about 2 s), an account that is no administrator 403. So the routes must be registered
// with kMayWait. Refusals change nothing. Every answer, refusals included, carries headers that
// keep it out of frames and caches.
// The rules of building, saving and showing the record live in config/config_edit.h.
#pragma once

#include <chrono>
#include <string_view>

#include "server/router.h"

namespace server {

// How long an answer to wrong credentials waits (scaled by util::TimerLength in tests).
inline constexpr std::chrono::milliseconds kWrongCredentialsDelay{2000};

// Reloads the configuration and renders "config.html".
void ShowConfig(Context& c);
// Reloads the configuration and renders "check.html".
void ShowCheck(Context& c);
// Saves the posted form to config.json, reloads and renders "config.html". A form with values out
// of range is not saved: "config.html" again (200) with the values as posted and each refusal
// beside its input. When the file cannot be written it prints "Error writing JSON to file:", logs
// the file and the error at error level and answers 500 with "savefailed.html" naming both.
void UpdateConf(Context& c);

// Sets the no-frame, no-store headers, then answers 403 "403 forbidden" and returns true unless
// the request may use the console's own pages (the guard described above); is_save also accepts a
// Referer in place of Origin.
bool RefuseForeign(Context& c, bool is_save);

// Answers 401 with the Basic challenge, or 403 for an account that is no administrator, and
// returns true unless the request carries an administrator's credentials. Blocks: see above.
bool RefuseNonAdmin(Context& c);

// True when a Host header names an IP literal or "localhost", with or without a port.
bool IsLocalHostHeader(std::string_view host);
// True when an Origin or Referer value names the same host and port as the Host header.
bool SameOrigin(std::string_view origin_or_referer, std::string_view host);

}  // namespace server
