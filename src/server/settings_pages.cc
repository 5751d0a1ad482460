#include "server/settings_pages.h"

#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_edit.h"
#include "config/config_loader.h"
#include "server/guard.h"
#include "util/log.h"

namespace server {

namespace {

// saved: the page answers a save that went through, and says so above the form.
void render(Context& c, const std::string& page, bool saved = false) {
  util::json::Json data = config::SettingsPageData(*config::LoadConfig());
  if (saved) data["saved"] = true;
  c.HTML(200, page, data);
}

}  // namespace

void ShowConfig(Context& c) {
  if (guard::RefuseSettings(c)) return;
  render(c, "config.html");
}

void ShowCheck(Context& c) {
  if (guard::RefuseSettings(c)) return;
  render(c, "check.html");
}

void UpdateConf(Context& c) {
  if (guard::RefuseSettings(c, guard::kSave)) return;
  config::FormLookup form = [&c](std::string_view key) { return c.PostForm(key); };
  std::vector<config::FieldProblem> problems;
  util::Status st = config::SaveSettingsForm(form, &problems);
  if (!problems.empty()) {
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
  render(c, "config.html", true);
}

}  // namespace server
