#include "business/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "business/endpoints.h"
#include "business/meeting_client.h"
#include "business/platform_trust.h"
#include "client/httpclient.h"
#include "config/config_loader.h"
#include "config/trusted_hosts.h"
#include "monitor/client_install.h"
#include "monitor/handlers.h"
#include "monitor/install_update.h"
#include "status/agent_state.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/location.h"
#include "util/log.h"
#include "util/monitor_link.h"
#include "util/mutex.h"
#include "util/path.h"
#include "util/signature.h"
#include "util/strings.h"

namespace business {

namespace {

// The platform decides what is due; it only needs to know the installed build, and every room PC
// reports itself as the same package flavour.
constexpr const char* kExeType = "P";
constexpr const char* kOsTag = "linux-arm64";

// A package refused for its signature: one error line, and the outcome for the status page.
std::string refuseSignature(status::Kind outcome, const std::string& text) {
  LOG_ERROR("{}", text);
  status::RecordUpdateSignature(outcome);
  return text;
}

// What a due update needs before its download, when a key is configured: the key itself and a
// signature of the right form (the monitor judges the same way again). Nothing when no key is
// set; otherwise the key, or the refusal, logged and recorded.
monitor::SignatureCheck checkBeforeDownload(const std::string& keyText,
                                            const std::string& signature) {
  monitor::SignatureCheck check = monitor::CheckUpdateSignature(keyText, signature);
  if (check.refused) refuseSignature(check.refused->kind, check.refused->detail);
  return check;
}

// The signature of the package staged and waiting for the client to close, while one is: the
// next pass hands the monitor the same package again to finish it.
struct Staged {
  util::Mutex mu;
  std::optional<std::string> signature GUARDED_BY(mu);
};

Staged& staged() {
  static auto* s = new Staged;
  return *s;
}

// The monitor's install of update.zip, whose signature (with a key set) the monitor checks
// itself over its own copy; a package it refuses is removed. A process without a monitor installs
// it itself, the same way.
monitor::InstallOutcome installPackage(const std::string& signature) {
  const std::string package = UpdatePackagePath();
  util::UniqueFd opened(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!opened.valid()) {
    std::string text = "打开ZIP文件失败: " + util::PathErrorText("open", package, errno);
    LOG_ERROR("更新失败,{}", text);
    return {monitor::InstallOutcome::kFailed, status::Outcome::Failed("更新失败," + text)};
  }
  util::monitor_link::Reply reply;
  if (util::monitor_link::Connected()) {
    util::Status st = util::monitor_link::Call(
        {util::monitor_link::Verb::kInstallUpdate, {signature}}, &reply, opened.get());
    if (!st.ok()) {
      LOG_ERROR("更新失败,{}", st.message());
      return {monitor::InstallOutcome::kFailed,
              status::Outcome::Failed("更新失败," + st.message())};
    }
  } else {
    monitor::HandleInstallUpdate({::getpid(), ::getuid(), ::getgid(), false},
                                 monitor::InstallUpdate{signature}, std::move(opened), &reply);
  }
  bool verified = false;
  util::StatusOr<monitor::InstallOutcome> outcome =
      monitor::InstallOutcomeOf(reply.fields, &verified);
  if (reply.code == util::Code::kRefused && reply.fields.size() == 2) {
    // The monitor has logged the refusal; the package goes, as the refused one always did.
    long long kind = 0;
    if (util::ParseInt64(reply.fields[0], &kind)) {
      status::RecordUpdateSignature(static_cast<status::Kind>(kind));
    }
    std::string text = reply.message;
    if (::unlink(package.c_str()) != 0 && errno != ENOENT) {
      std::string removeError = util::PathErrorText("remove", package, errno);
      LOG_ERROR("{}", removeError);
      text += "；" + removeError;
    }
    return {monitor::InstallOutcome::kFailed, status::Outcome::Failed(text)};
  }
  if (reply.code != util::Code::kOk || !outcome.ok()) {
    std::string text = reply.code != util::Code::kOk ? reply.message : outcome.status().message();
    LOG_ERROR("更新失败,{}", text);
    return {monitor::InstallOutcome::kFailed, status::Outcome::Failed("更新失败," + text)};
  }
  if (verified) status::RecordUpdateSignature(status::Kind::kSignatureVerified);
  util::MutexLock lock(&staged().mu);
  if (outcome->result == monitor::InstallOutcome::kWaiting &&
      outcome->shown.kind == status::Kind::kStagedWaiting) {
    staged().signature = signature;
  } else {
    staged().signature.reset();
  }
  return *outcome;
}

// A tree staged while a meeting ran: the monitor finishes it with the same package, or tells
// that it still waits. Nothing when no tree is staged.
std::optional<monitor::InstallOutcome> finishStaged() {
  std::optional<std::string> signature;
  {
    util::MutexLock lock(&staged().mu);
    signature = staged().signature;
  }
  if (!signature) return std::nullopt;
  return installPackage(*signature);
}

// One check against the platform; the outcome the status page shows, or nullopt when no check
// was made.
std::optional<status::Outcome> checkForUpdate(const std::string& url) {
  if (!util::HasHttpPrefix(url)) return std::nullopt;
  std::string checkUrl = util::BaseAddress(url) + endpoints::kIsUpdate;
  // Both the check and the package address (which the answer names) must be on trusted hosts,
  // and so must every redirect either exchange follows.
  std::shared_ptr<const config::Config> cfg = config::AppConfig();
  config::TrustedHostSet trusted = config::TrustedHostSet::Of(*cfg);
  if (auto refused = RefuseUntrusted(trusted, checkUrl, "客户端更新检查")) {
    return status::Outcome::Failed(*refused);
  }

  // No readable version file means no client is installed: nothing to update, nothing to say.
  util::StatusOr<std::string> version = meeting_client::InstalledVersion();
  if (!version.ok() && version.status().code() != util::Code::kInvalid) {
    return status::Outcome{status::Kind::kClientNotInstalled};
  }
  if (!version.ok()) {
    // A package.json left half-written by an interrupted unpack must not take the agent down with
    // it; the next pass reads it again, and a later package can repair it.
    // The decoder's text can quote the package's own keys: cut like any outside text.
    util::PlainLog("Error unmarshalling JSON: " + util::LogValue(version.status().message()));
    return status::Outcome::Failed("Error unmarshalling JSON: " + version.status().message());
  }

  util::json::Json body = {
      {"params", {{"exeType", kExeType}, {"os", kOsTag}, {"version", *version}}}};
  util::StatusOr<client::Response> answer = client::DoPostJson(checkUrl, body, trusted.HostCheck());
  if (!answer.ok()) return status::Outcome::Failed(answer.status().message());

  UpdateApp update;
  if (util::Status st = util::json::Decode(answer->body, &update); !st.ok()) {
    // The parser's text names the answer's keys.
    util::Console(util::LogValue(st.message()));
    return status::Outcome::Failed(st.message());
  }
  if (update.Custom.AttachSize.empty()) {
    util::Console("未返回附件信息字段AttachSize");
    return status::Outcome::Failed("未返回附件信息字段AttachSize");
  }
  long long size = 0;
  if (!util::ParseInt64(update.Custom.AttachSize, &size)) {
    std::string text = fmt::format("parsing \"{}\": not a decimal integer",
                                   util::LogValue(update.Custom.AttachSize));
    util::Console(text);
    return status::Outcome::Failed(text);
  }
  if (update.Status.Code != 1 || size <= 0 || update.Custom.Url.empty()) {
    return status::Outcome{status::Kind::kUpToDate};
  }

  // With a key, whatever serves the answer (a host on the room's LAN can) must also hold the
  // publisher's private key: the package is judged by its bytes, not by where it came from.
  monitor::SignatureCheck signing = checkBeforeDownload(cfg->UpdateKey, update.Custom.Signature);
  if (signing.refused) return status::Outcome::Failed(signing.refused->detail);

  // DownFile succeeds only when the whole body is on disk, so a broken transfer never reaches the
  // unpacking step.
  if (auto refused = RefuseUntrusted(trusted, update.Custom.Url, "更新包下载")) {
    return status::Outcome::Failed(*refused);
  }
  std::string package = UpdatePackagePath();
  if (util::Status st = client::DownFile(update.Custom.Url, package, trusted.HostCheck());
      !st.ok()) {
    util::Console(st.message());
    return status::Outcome::Failed(st.message());
  }
  return installPackage(update.Custom.Signature).shown;
}

}  // namespace

std::string UpdatePackagePath() { return util::JoinPath(util::GetExeUpPath(), "update.zip"); }

void AutoUpdateMeet(const std::string& url) {
  // A tree staged while a meeting ran goes in at the first pass after the client closed, before
  // the check, which then reports the version it made.
  std::optional<monitor::InstallOutcome> finished = finishStaged();
  std::optional<status::Outcome> outcome = checkForUpdate(url);
  // A staged tree still waiting is what the page shows, unless this pass's check did more.
  if (finished && (!outcome || outcome->kind == status::Kind::kUpToDate)) outcome = finished->shown;
  if (outcome) status::RecordUpdateCheck(*outcome);
}

}  // namespace business
