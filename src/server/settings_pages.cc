#include "server/settings_pages.h"

#include <arpa/inet.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "config/config_edit.h"
#include "util/log.h"

namespace server {

namespace {

struct Authority {
  std::string host;  // lower case; IPv6 literals keep their brackets
  long port = 0;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// "host", "host:port" or "[v6]:port"; a missing port takes default_port.
std::optional<Authority> parseAuthority(std::string_view s, long default_port) {
  Authority a;
  std::string_view port;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = lower(s.substr(0, close + 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    size_t colon = s.find(':');
    a.host = lower(s.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = s.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (a.host.empty()) return std::nullopt;
  if (port.empty()) {
    a.port = default_port;
    return a;
  }
  if (port.size() > 5) return std::nullopt;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return std::nullopt;
    a.port = a.port * 10 + (ch - '0');
  }
  if (a.port > 65535) return std::nullopt;
  return a;
}

bool isIpLiteral(const std::string& host) {
  unsigned char buf[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), buf) == 1;
  }
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1;
}

void render(Context& c, const std::string& page) {
  c.HTML(200, page, config::SettingsPageData(*config::LoadConfig()));
}

}  // namespace

bool IsLocalHostHeader(std::string_view host) {
  std::optional<Authority> a = parseAuthority(host, 80);
  if (!a) return false;
  return a->host == "localhost" || isIpLiteral(a->host);
}

bool SameOrigin(std::string_view origin_or_referer, std::string_view host) {
  std::string_view s = origin_or_referer;
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return false;  // also "null", sent by opaque origins
  std::string scheme = lower(s.substr(0, sep));
  long default_port = scheme == "http" ? 80 : scheme == "https" ? 443 : -1;
  s = s.substr(sep + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  std::optional<Authority> from = parseAuthority(s, default_port);
  // The console is plain HTTP, so a Host without a port means 80.
  std::optional<Authority> self = parseAuthority(host, 80);
  if (!from || !self || from->port < 0) return false;
  return from->host == self->host && from->port == self->port;
}

// Answers 403 unless the request may use the settings pages. The Host must be an address or
// "localhost": a DNS-rebinding page reaches us under its own name. And the request must not come
// from a page of another site: the listeners answer CORS with "*", so such a page could read the
// settings, and any page can post a form here without asking. The browser names the page in
// Origin for reads through fetch and for posts; a post without Origin still carries Referer.
bool RefuseForeign(Context& c, bool is_save) {
  std::string host = c.GetHeader("Host");
  bool allowed = IsLocalHostHeader(host);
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
  util::Status st = config::SaveSettingsForm(
      [&c](std::string_view key) { return c.PostForm(key); });
  if (!st.ok()) {
    util::Console("Error writing JSON to file:", st.message());
    return;
  }
  render(c, "config.html");
}

}  // namespace server
