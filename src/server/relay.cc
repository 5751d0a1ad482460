#include "server/relay.h"

#include <fmt/format.h>

#include "business/endpoints.h"
#include "client/httpclient.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/trusted_hosts.h"
#include "server/result.h"
#include "util/log.h"
#include "util/mac.h"
#include "util/strings.h"

namespace server {

namespace {

constexpr long long kMaxRelayTimeoutMs = 30000;

}  // namespace

long long RelayTimeoutMs(long long configured) {
  return configured <= 0 || configured > kMaxRelayTimeoutMs ? kMaxRelayTimeoutMs : configured;
}

void WarnRelayTimeout() {
  long long configured = config::AppConfig()->TransTimeout;
  if (RelayTimeoutMs(configured) != configured) {
    LOG_WARNING("配置项transtimeout={}超出1到30000，转发按{}毫秒限时", configured,
                kMaxRelayTimeoutMs);
  }
}

void transfermsgBusy(http::Context& c) { c.JSON(200, ErrorResult("转发请求过多，请稍后重试")); }

void transfermsgHandler(http::Context& c) {
  std::string base = config::AppConfig()->TransferUrl;
  if (base.find("/rest/") != std::string::npos) {
    proxy(c, business::endpoints::kPluginMsgUnderRest);
  } else {
    proxy(c, business::endpoints::kPluginMsg);
  }
}

void proxy(http::Context& c, const std::string& path) {
  // Page-supplied text is escaped so it cannot forge or split log lines, and cut so a large body
  // cannot flood them.
  LOG_INFO("{} {}", util::LogValue(c.Method()), util::LogValue(c.RequestURI()));
  std::shared_ptr<const config::Config> cfg = config::AppConfig();
  if (cfg->TransferUrl.empty()) {
    c.JSON(200, ErrorResult("未配置TransferUrl"));
    return;
  }
  // The transport has read the whole body before any handler runs; a body it could not read
  // never reaches here, so "Error reading request body" has no case of its own.
  const std::string& body = c.Body();
  std::string target = fmt::format("{}{}?pcmac={}", cfg->TransferUrl, path, util::GetMacAddress());
  LOG_INFO("> {}", util::LogValue(target));
  LOG_INFO("> {}", util::LogValue(body));
  // The page's body goes to the relay's platform and nowhere else, redirects included.
  util::StatusOr<client::Response> r = client::DoPostEx(
      target, body, RelayTimeoutMs(cfg->TransTimeout), config::HostCheckOf({cfg->TransferUrl}));
  if (!r.ok()) {
    LOG_ERROR("请求失败 -> {}", r.status().message());
    c.JSON(200, ErrorResult(r.status().message()));
    return;
  }
  c.Data(200, "text/plain; charset=utf-8", std::move(r->body));
}

}  // namespace server
