#include "config/config_edit.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "config/config_file.h"
#include "config/config_loader.h"
#include "util/mac.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace config {

namespace {

// Saves of one process are serialised so that reading the stored secrets and writing the new file
// belong together; other readers need no lock because the file is only ever replaced whole.
util::Mutex& saveMutex() {
  static auto* mu = new util::Mutex;
  return *mu;
}

struct Range {
  std::string_view field;
  long long min;
  long long max;
  std::string_view message;
};

constexpr std::string_view kPortMessage = "端口应为 1 到 65535 之间的整数";
constexpr Range kRanges[] = {
    {"ServerPort", 1, 65535, kPortMessage},
    {"YQPort", 1, 65535, kPortMessage},
    {"WebPort", 1, 65535, kPortMessage},
    {"CheckPort", 1, 65535, kPortMessage},
    {"RServerPort", 1, 65535, kPortMessage},
    {"TransTimeout", 1, 30000, "转发超时应为 1 到 30000 之间的整数（毫秒）"},
};

const ConfigField* fieldNamed(std::string_view name) {
  for (const ConfigField& f : kConfigFields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Secrets of a page always describe what config.json holds, never what was just typed.
void keepStoredSecrets(Config& shown, const Config& stored) {
  for (const ConfigField& f : kConfigFields) {
    if (f.kind == FieldKind::kSecret) *TextOf(shown, f) = *TextOf(stored, f);
  }
}

}  // namespace

std::vector<FieldProblem> CheckSettings(const Config& record, const FormLookup& form) {
  std::vector<FieldProblem> problems;
  for (const Range& r : kRanges) {
    const ConfigField* f = fieldNamed(r.field);
    long long v = *IntOf(record, *f);
    if (v >= r.min && v <= r.max) continue;
    std::optional<std::string> posted = f->formKey.empty() ? std::nullopt : form(f->formKey);
    problems.push_back({f->name, posted.value_or(std::to_string(v)), std::string(r.message)});
  }
  return problems;
}

Config ConfigFromForm(const FormLookup& form, const std::string& mac, const Config& stored) {
  Config c;
  for (const ConfigField& f : kConfigFields) {
    std::optional<std::string> posted;
    if (!f.formKey.empty()) posted = form(f.formKey);
    if (long long* v = IntOf(c, f)) {
      *v = util::ParseInt64Clamped(posted.value_or(std::string()));
    } else if (f.kind == FieldKind::kSecret && posted.has_value() && posted->empty()) {
      // Posted empty means "leave as it is": the page never shows the stored value, so a form
      // sent back unchanged must not wipe it. Absent means empty text, like every other field.
      *TextOf(c, f) = *TextOf(stored, f);
    } else {
      *TextOf(c, f) = posted.value_or(std::string());
    }
  }
  c.Mac = mac;
  return c;
}

std::vector<std::string> ChangedKeys(const Config& before, const Config& after) {
  std::vector<std::string> keys;
  for (const ConfigField& f : kConfigFields) {
    // Fields the form does not carry (the MAC address, frequency) are the agent's, not a change.
    if (f.formKey.empty()) continue;
    const long long* a = IntOf(before, f);
    bool same = a != nullptr ? *a == *IntOf(after, f) : *TextOf(before, f) == *TextOf(after, f);
    if (same) continue;
    keys.push_back(InBroker(f) ? fmt::format("{}.{}", kBrokerKey, f.jsonKey)
                               : std::string(f.jsonKey));
  }
  return keys;
}

util::Status SaveSettingsForm(const FormLookup& form, std::vector<FieldProblem>* problems,
                              std::vector<std::string>* changed, const ConfigWriter& write) {
  util::MutexLock lock(&saveMutex());
  Loader stored;
  stored.FilePath = ConfigFilePath();
  // Secrets come from the file, not from AppConfig: the broker bootstrap writes broker settings
  // it received from the platform into the current record, and those must not end up on disk.
  std::shared_ptr<const Config> kept = stored.Load();
  Config record = ConfigFromForm(form, util::GetMacAddress(), *kept);
  std::vector<FieldProblem> found = CheckSettings(record, form);
  if (!found.empty()) {
    std::string names;
    for (const FieldProblem& p : found) names += (names.empty() ? "" : ", ") + std::string(p.field);
    if (problems) *problems = std::move(found);
    return util::Status::Error(util::Code::kInvalid, "out of range: " + names);
  }
  util::Status st = write(stored.FilePath, util::json::Encode(record));
  if (st.ok() && changed) {
    // Compared as a load reads them, so a URL saved without its trailing "/" is no change.
    *changed = ChangedKeys(*kept, *stored.Load());
  }
  return st;
}

util::json::Json SettingsPageData(const Config& cfg) {
  using util::json::Json;
  Json settings = Json::object();
  Json broker = Json::object();
  for (const ConfigField& f : kConfigFields) {
    Json& into = InBroker(f) ? broker : settings;
    std::string name(f.name);
    if (const long long* v = IntOf(cfg, f)) {
      into[name] = *v;
    } else if (f.kind == FieldKind::kSecret) {
      into[name] = "";
      into[name + "Set"] = !TextOf(cfg, f)->empty();
    } else {
      into[name] = *TextOf(cfg, f);
    }
  }
  settings[std::string(kBrokerKey)] = std::move(broker);
  return Json{{"settings", std::move(settings)}};
}

util::json::Json RejectedFormPageData(const FormLookup& form,
                                      const std::vector<FieldProblem>& problems) {
  std::shared_ptr<const Config> stored = LoadConfig();
  Config shown = ConfigFromForm(form, util::GetMacAddress(), *stored);
  keepStoredSecrets(shown, *stored);
  util::json::Json data = SettingsPageData(shown);
  util::json::Json& settings = data["settings"];
  for (const FieldProblem& p : problems) {
    const ConfigField* f = fieldNamed(p.field);
    util::json::Json& into = InBroker(*f) ? settings[std::string(kBrokerKey)] : settings;
    into[std::string(p.field)] = p.submitted;
    into[std::string(p.field) + "Error"] = p.message;
  }
  return data;
}

}  // namespace config
