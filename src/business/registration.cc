#include "business/registration.h"

#include <string>

#include "business/endpoints.h"
#include "business/mask.h"
#include "business/token.h"
#include "business/usage_report.h"
#include "client/httpclient.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/trusted_hosts.h"
#include "status/agent_state.h"
#include "util/json.h"
#include "util/log.h"
#include "util/strings.h"

namespace business {

namespace {

struct Envelope {
  std::string body;   // as sent
  std::string shown;  // as logged: the token masked
  util::Status status;
};

// {"params":{...},"token":"..."}: maps write their keys in byte order, which puts params first.
Envelope makeEnvelope(const util::json::Json& params, const std::string& token) {
  Envelope e;
  try {
    e.body = util::json::Dump(util::json::Json{{"params", params}, {"token", token}});
    // Masking happens before serialising, so the logged text differs from the sent one in the
    // token value alone.
    e.shown = util::json::Dump(util::json::Json{{"params", params}, {"token", kMasked}});
  } catch (const util::json::Json::exception& ex) {
    // body may already be filled when the second dump throws; clearing it leaves a failed envelope
    // with nothing to send.
    e.body.clear();
    e.status = util::Status::Error(ex.what());
  }
  return e;
}

// Registration and the report carry the access token: they go, redirects included, only to the
// platform addresses as configured and to the hosts the agent trusts.
client::HostCheck platformHosts(const config::Config& cfg) {
  config::TrustedHostSet trusted = config::TrustedHostSet::Of(cfg);
  return config::HostCheckOf({cfg.RegisterUrl, cfg.UploadUrl}, &trusted);
}

}  // namespace

std::string Register() {
  std::shared_ptr<const config::Config> cfg = config::AppConfig();
  std::string url = cfg->RegisterUrl + endpoints::kRegisterDevice;
  std::string token = createToken(cfg->TokenID, cfg->TokenKey);
  util::json::Json params = {{"ipaddress", ""},
                             {"macaddress", cfg->Mac},
                             {"position", ""},
                             {"terminaltype", cfg->TerminalType}};
  Envelope e = makeEnvelope(params, token);
  LOG_INFO("register请求地址:{}", url);
  LOG_INFO("register请求参数:{}", e.shown);
  if (!e.status.ok()) {
    LOG_ERROR("Failed to marshal JSON data:{}", e.status.message());
    return "";
  }
  util::StatusOr<client::Response> r = client::DoPost(url, e.body, platformHosts(*cfg));
  if (!r.ok()) {
    util::Console("registerdevice接口调用异常:", r.status().message());
    status::RecordRegistration(status::Outcome::Failed(r.status().message()));
    return "";
  }
  LOG_INFO("registerdevice接口返回：{}",
           util::LogValue(maskKeyValues(r->body, "rabbitmqpassword")));
  if (r->body.empty()) {
    status::RecordRegistration(
        {status::Kind::kRegistrationEmptyAnswer, std::to_string(r->statusCode)});
  }
  return r->body;
}

void UploadDevice() {
  std::shared_ptr<const config::Config> cfg = config::AppConfig();
  if (!util::HasHttpPrefix(cfg->UploadUrl)) return;
  // A failed reading was logged by GetPCUsage; the next cycle tries again.
  PCUsage usage = GetPCUsage();
  if (!usage.status.ok()) {
    status::RecordReport(0, usage.status.message());
    return;
  }
  std::string token = createToken(cfg->TokenID, cfg->TokenKey);
  util::json::Json params = {{"currentstatus", "3"},
                             {"macaddress", cfg->Mac},
                             {"terminaltype", cfg->TerminalType},
                             {"text", usage.text}};
  Envelope e = makeEnvelope(params, token);
  LOG_INFO("getCurrentStatus请求参数:{}", e.shown);
  if (!e.status.ok()) {
    LOG_ERROR("Failed to marshal JSON data:{}", e.status.message());
    return;
  }
  util::StatusOr<client::Response> r =
      client::DoPost(cfg->UploadUrl + endpoints::kCurrentStatus, e.body, platformHosts(*cfg));
  if (!r.ok()) {
    LOG_ERROR("getCurrentStatus接口异常：{}", r.status().message());
    status::RecordReport(0, r.status().message());
    return;
  }
  LOG_DEBUG("getCurrentStatus接口返回：{}", util::LogValue(r->body));
  status::RecordReport(r->statusCode, "");
}

}  // namespace business
