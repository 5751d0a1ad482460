#include "server/settings_pages.h"

#include <optional>
#include <string>

#include "config/config.h"
#include "config/config_edit.h"
#include "config/config_loader.h"
#include "server/middleware.h"
#include "util/log.h"
#include "util/url.h"

namespace server {

namespace {

void render(Context& c, const std::string& page) {
  c.HTML(200, page, config::SettingsPageData(*config::LoadConfig()));
}

}  // namespace

bool IsLocalHostHeader(std::string_view host) {
  std::optional<util::HostPort> a = util::ParseHostPort(host);
  return a && (a->host == "localhost" || util::IsIpLiteral(a->host));
}

bool SameOrigin(std::string_view origin_or_referer, std::string_view host) {
  std::optional<util::Url> from = util::ParseAbsoluteUrl(origin_or_referer);  // "null" fails too
  std::optional<util::HostPort> self = util::ParseHostPort(host);
  if (!from || !self || from->port < 0) return false;
  // The console is plain HTTP, so a Host without a port means 80.
  return from->host == self->host && from->port == (self->port < 0 ? 80 : self->port);
}

// Answers 403 unless the request may use the settings pages. They hold the platform addresses and
// the secrets that decide where the agent sends its token and its broker password, so only a
// person at this computer may use them: the TCP peer must be a loopback address (forwarding
// headers are the client's word and count for nothing). The Host must be an address or
// "localhost": a DNS-rebinding page reaches us under its own name. And the request must not come
// from a page of another site: the listeners answer CORS with "*", so such a page could read the
// settings, and any page can post a form here without asking. The browser names the page in
// Origin for reads through fetch and for posts; a post without Origin still carries Referer.
// Every answer, the refusal included, stays out of frames and caches.
bool RefuseForeign(Context& c, bool is_save) {
  SetNoFrameNoStoreHeaders(c);
  std::string host = c.GetHeader("Host");
  bool allowed = util::IsLoopbackHost(c.PeerIP()) && IsLocalHostHeader(host);
  if (allowed) {
    std::string from = c.GetHeader("Origin");
    if (from.empty() && is_save) from = c.GetHeader("Referer");
    allowed = from.empty() || SameOrigin(from, host);
  }
  if (allowed) return false;
  c.Data(403, "text/plain; charset=utf-8", "403 forbidden");
  return true;
}

void ShowConfig(Context& c) {
  if (RefuseForeign(c, false)) return;
  render(c, "config.html");
}

void ShowCheck(Context& c) {
  if (RefuseForeign(c, false)) return;
  render(c, "check.html");
}

void UpdateConf(Context& c) {
  if (RefuseForeign(c, true)) return;
  util::Status st =
      config::SaveSettingsForm([&c](std::string_view key) { return c.PostForm(key); });
  if (!st.ok()) {
    util::Console("Error writing JSON to file:", st.message());
    return;
  }
  render(c, "config.html");
}

}  // namespace server
