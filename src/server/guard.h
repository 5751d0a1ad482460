// Every decision about whom a listener answers, in one place: the gate every listener installs
// before LogMiddleware, and the stricter gates of the web console's own pages.
//
//   r->Use(server::guard::Listener());   // every listener, before LogMiddleware
//   void ShowConfig(Context& c) { if (server::guard::RefuseSettings(c)) return; ... }
//
// Listener() guards each listener against other web sites and other names, answering 403 with an
// empty body (no handler runs; the access line is still written; pre-flights alike; no
// cross-origin headers, and the no-frame, no-store headers below):
//   - a Host that is neither an address, "localhost" nor this computer's host name (DNS rebinding);
//   - an Origin that names neither a trusted host (config/trusted_hosts.h) nor this computer
//     (localhost, 127.0.0.0/8, ::1), or is "null"; while no trusted host is configured only this
//     computer's pages pass;
//   - without Origin, a request the browser marks "Sec-Fetch-Site: cross-site" or "same-site"
//     (images, scripts, navigations of another page) unless its Referer is such a page.
// A request without Origin and Sec-Fetch-Site (local tools, the meeting client) is not a page's.
//
// The listeners answer every origin with CORS "*", so the console's pages guard themselves too.
// RefuseConsole (the status pages; the settings pages first) answers 403 "403 forbidden" unless
// the TCP peer is a loopback address (forwarding headers do not count), the Host header is an IP
// literal or "localhost", an Origin (for a save, without Origin, its Referer) names the request's
// own Host and port, and Sec-Fetch-Site, when sent, is "same-origin" or "none". RefuseSettings
// then answers 403 to a connection of the agent's own process (server/requester.h) and asks for the
// HTTP Basic credentials of an administrator of this computer (server/admin_auth.h, checked in turn
// and remembered as server/sign_in.h says): none or wrong ones get 401 with a challenge (wrong ones
// after about 2 s), an account that is no administrator 403, both with the page "denied.html" of
// the console's templates, which names who may sign in and how to leave. It blocks, so its routes
// are registered kMayWait and it runs on a worker, never on an event thread. Refusals change
// nothing. Every answer of a console page, refusals included, carries headers that keep it out of
// frames and caches.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/router.h"

namespace server::guard {

// The gate every listener installs once, right after the router's default stack.
http::HandlerFunc Listener();

// How long an answer to wrong credentials waits (scaled by util::TimerLength in tests).
inline constexpr std::chrono::milliseconds kWrongCredentialsDelay{2000};

// What a console request does: a save also counts a Referer where it has no Origin.
enum Use { kView, kSave };

// Sets the no-frame, no-store headers, then answers 403 "403 forbidden" and returns true unless
// the request may use the console's own pages.
[[nodiscard]] bool RefuseConsole(http::Context& c, Use use = kView);

// RefuseConsole, then 401 with the Basic challenge, or 403 for an account that is no
// administrator, each rendering "denied.html"; false only for an administrator's request, whose
// account then goes to *account when given. A refused save logs its reason. Blocks: see above.
[[nodiscard]] bool RefuseSettings(http::Context& c, Use use = kView,
                                  std::string* account = nullptr);

// True when a Host header names an IP literal or "localhost", with or without a port.
bool IsLocalHostHeader(std::string_view host);
// True when an Origin or Referer value names the same host and port as the Host header.
bool SameOrigin(std::string_view origin_or_referer, std::string_view host);

}  // namespace server::guard
