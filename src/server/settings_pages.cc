#include "server/settings_pages.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "config/config_edit.h"
#include "config/config_file.h"
#include "config/config_loader.h"
#include "server/admin_auth.h"
#include "server/guard.h"
#include "util/log.h"

namespace server {

namespace {

// saved: the page answers a save that went through, and says so above the form.
void render(http::Context& c, const std::string& page, bool saved = false) {
  util::json::Json data = config::SettingsPageData(*config::LoadConfig());
  if (saved) data["saved"] = true;
  c.HTML(200, page, data);
}

// The save goes with the credentials it came with: the monitor, which writes the file, checks
// them again itself.
config::ConfigWriter saveAsSignedIn(const http::Context& c) {
  return [&c](const std::string& path, std::string_view content) {
    std::string header = c.GetHeader("Authorization");
    std::optional<BasicCredentials> cred = ParseBasicAuthorization(header);
    explicit_bzero(header.data(), header.size());
    config::SaveCredentials who;
    if (cred) who = {std::move(cred->user), std::move(cred->password)};
    util::Status st = config::SaveConfigBytes(path, content, who);
    explicit_bzero(who.password.data(), who.password.size());
    return st;
  };
}

}  // namespace

void ShowConfig(http::Context& c) {
  if (guard::RefuseSettings(c)) return;
  render(c, "config.html");
}

void ShowCheck(http::Context& c) {
  if (guard::RefuseSettings(c)) return;
  render(c, "check.html");
}

// Who changed what: the account and the names of the keys, never a value (secrets among them).
void UpdateConf(http::Context& c) {
  std::string account;
  if (guard::RefuseSettings(c, guard::kSave, &account)) return;
  config::FormLookup form = [&c](std::string_view key) { return c.PostForm(key); };
  std::vector<config::FieldProblem> problems;
  std::vector<std::string> changed;
  util::Status st = config::SaveSettingsForm(form, &problems, &changed, saveAsSignedIn(c));
  if (!problems.empty()) {
    std::string reasons;
    for (const config::FieldProblem& p : problems) {
      reasons += fmt::format("{}{} {}", reasons.empty() ? "" : "；", p.field, p.message);
    }
    LOG_INFO("保存配置被拒绝,账号:{},原因:{}", util::LogValue(account), reasons);
    // Nothing was saved: the form comes back as typed, each refused value marked beside its input.
    c.HTML(200, "config.html", config::RejectedFormPageData(form, problems));
    return;
  }
  if (!st.ok()) {
    // Saves replace the file whole, so the earlier one is intact: say that this change is not.
    std::string path = config::ConfigFilePath();
    util::Console("Error writing JSON to file:", st.message());
    LOG_ERROR("保存配置失败 {}: {}", path, st.message());
    c.HTML(500, "savefailed.html", util::json::Json{{"file", path}, {"error", st.message()}});
    return;
  }
  LOG_INFO("保存配置,账号:{},修改项:{}", util::LogValue(account),
           changed.empty() ? std::string("无") : fmt::format("{}", fmt::join(changed, ",")));
  render(c, "config.html", true);
}

}  // namespace server
