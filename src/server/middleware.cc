#include "server/middleware.h"

#include <unistd.h>

#include <charconv>
#include <optional>

#include "config/config.h"
#include "config/config_loader.h"
#include "config/trusted_hosts.h"
#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/url.h"

namespace server {

namespace internal {

std::string AccessLine(std::chrono::system_clock::time_point start, int status,
                       long long latency_ns, std::string_view client, std::string_view method,
                       std::string_view path, std::string_view rawQuery) {
  // "[HTTP] time |status| latency | client | method | path": one line per request, so built by
  // appending into one buffer; the coloured fields are fixed texts.
  std::string line;
  line.reserve(96 + client.size() + path.size() + rawQuery.size());
  line += "[HTTP] ";
  util::AppendDateTime(start, line);
  line += " |";
  if (status == 200) line += "\033[42m 200 \033[0m";
  if (status == 404) line += "\033[43m 404 \033[0m";
  line += "| ";
  char latency[24];
  line.append(latency, std::to_chars(latency, latency + sizeof latency, latency_ns).ptr);
  line += " | ";
  util::AppendLogValue(client, line);
  line += " | ";
  if (method == "GET") line += "\033[44m GET \033[0m";
  line += " | ";
  util::AppendLogValue({path, rawQuery.empty() ? "" : "?", rawQuery}, line);
  return line;
}

}  // namespace internal

namespace {

// A DNS-rebinding page reaches the listeners under a name of its own, which the browser sends as
// Host. This computer is reached by address, as "localhost" or by its own host name. A request
// without Host (HTTP/1.0 tools) does not come from a browser.
bool hostRefused(const Context& c) {
  std::string host = c.GetHeader("Host");
  if (host.empty()) return false;
  std::optional<util::HostPort> hp = util::ParseHostPort(host);
  if (!hp) return true;
  if (hp->host == "localhost" || util::IsIpLiteral(hp->host)) return false;
  char own[256] = {};
  if (::gethostname(own, sizeof own - 1) != 0) return true;
  return !util::EqualFoldAscii(hp->host, own);
}

// A page may drive the agent only when a trusted platform or this computer served it. While no
// platform host is configured, only this computer's pages may.
bool pageTrusted(std::string_view address, const config::TrustedHostSet& trusted) {
  std::optional<util::Url> from = util::ParseAbsoluteUrl(address);
  return from && (util::IsLoopbackHost(from->host) || trusted.Contains(from->host));
}

// A browser names the page behind a request in Origin; only forms and fetches of pages served by a
// trusted platform or by this computer may drive the agent. "null" (sandboxed frames, local files)
// does not parse as an address and is refused with everything else that does not. Images, scripts
// and navigations carry no Origin, but a browser says in Sec-Fetch-Site that another site sent
// them, and names that site's page in Referer. A request with neither (tools, the meeting client)
// is no page's.
bool pageRefused(const Context& c) {
  std::string origin = c.GetHeader("Origin");
  if (origin.empty()) {
    std::string site = c.GetHeader("Sec-Fetch-Site");
    if (!util::EqualFoldAscii(site, "cross-site") && !util::EqualFoldAscii(site, "same-site")) {
      return false;
    }
    origin = c.GetHeader("Referer");
  }
  return !pageTrusted(origin, config::TrustedHostSet::Of(*config::AppConfig()));
}

}  // namespace

void SetNoFrameNoStoreHeaders(Context& c) {
  c.Header("Content-Security-Policy", "frame-ancestors 'none'");
  c.Header("X-Frame-Options", "DENY");
  c.Header("X-Content-Type-Options", "nosniff");
  c.Header("Cache-Control", "no-store");
}

HandlerFunc LogMiddleware() {
  return [](Context& c) {
    auto wallStart = util::Now();
    auto start = std::chrono::steady_clock::now();
    const std::string& path = c.Path();
    const std::string& rawQuery = c.RawQuery();

    if (hostRefused(c) || pageRefused(c)) {
      // No cross-origin headers: the refusal is not meant to be read by the page.
      SetNoFrameNoStoreHeaders(c);
      c.AbortWithStatus(403);
    } else {
      // Set in the order the reply lists them (by name), which spares sorting them there.
      c.Header("Access-Control-Allow-Credentials", "true");
      // Read per request: the settings pages may change it at any time.
      c.Header("Access-Control-Allow-Headers", config::AppConfig()->AllowHeaders);
      c.Header("Access-Control-Allow-Methods", "GET,POST,PUT,DELETE,OPTIONS");
      c.Header("Access-Control-Allow-Origin", "*");

      if (c.Method() == "OPTIONS") {
        c.AbortWithStatus(200);
        return;
      }

      c.Next();
    }

    long long latency = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    // The colours are the line's own; the client address may come from a forwarding header.
    LOG_INFO_VERBATIM(internal::AccessLine(wallStart, c.ResponseStatus(), latency, c.ClientIP(),
                                           c.Method(), path, rawQuery));
  };
}

}  // namespace server
