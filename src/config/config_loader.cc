#include "config/config_loader.h"

#include <set>
#include <string>

#include "config/config_fields.h"
#include "config/testing.h"
#include "util/log.h"
#include "util/mac.h"
#include "util/mutex.h"
#include "util/seams.h"
#include "util/signature.h"
#include "util/strings.h"

namespace config {

namespace {

// Guards current(), learned(), the load reports and ConfigLoader()'s FilePath (the loader is
// public, so its field cannot carry the annotation: every use here takes the lock).
util::Mutex g_mu;

// Each distinct problem is warned about once; a file edited over and over cannot grow this past
// the bound, after which new problems still reach the status page but no longer the log.
constexpr size_t kMaxWarnedProblems = 64;

LoadReport& lastReport() REQUIRES(g_mu) {
  static auto* report = new LoadReport;
  return *report;
}

std::set<std::string>& warnedProblems() REQUIRES(g_mu) {
  static auto* warned = new std::set<std::string>;
  return *warned;
}

std::shared_ptr<const Config>& current() REQUIRES(g_mu) {
  static auto* cur = new std::shared_ptr<const Config>(std::make_shared<Config>());
  return *cur;
}

RabbitMQ nothingLearned() {
  RabbitMQ rm;
  rm.RServerPort = 0;
  return rm;
}

// What LearnBrokerSettings set, in RM: empty texts and port 0 where nothing was learned. A whole
// record, so the field table reaches its fields as it reaches a loaded record's.
Config& learned() REQUIRES(g_mu) {
  static Config* cfg = [] {
    auto* c = new Config;
    c->RM = nothingLearned();
    return c;
  }();
  return *cfg;
}

// Puts the learned broker settings into a freshly loaded record where the file left them empty.
void keepLearned(Config& cfg) REQUIRES(g_mu) {
  const Config& from = learned();
  bool fileNamesHost = !cfg.RM.RServerIP.empty();
  for (const ConfigField& f : kConfigFields) {
    std::string* text = InBroker(f) ? TextOf(cfg, f) : nullptr;
    if (text != nullptr && text->empty()) *text = *TextOf(from, f);
  }
  if (!fileNamesHost && from.RM.RServerPort != 0) cfg.RM.RServerPort = from.RM.RServerPort;
}

// Why the update key cannot be used, or empty when it can (or none is set). The value is kept as
// written: every update refuses on it, so a typo never switches the signature check off.
std::string updateKeyProblem(const std::string& text) {
  if (util::TrimSpace(text).empty()) return "";
  util::StatusOr<util::Ed25519Key> key = util::Ed25519Key::Parse(text);
  return key.ok() ? "" : key.status().message();
}

void trimOneSlash(std::string& s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

std::shared_ptr<const Config> Loader::Load(LoadReport* report) const {
  return LoadBytes(ReadConfigBytes(FilePath), report);
}

Config DecodeConfig(const ConfigBytes& bytes, LoadReport* report) {
  LoadReport local;
  LoadReport& r = report ? *report : local;
  r.outcome = "ok";
  r.text.clear();
  auto fail = [&r](std::string text) {
    r.outcome = "error";
    r.text = std::move(text);
  };
  Config cfg = NewConfig();
  if (bytes.outcome == "missing") {
    r.outcome = "missing";
    return cfg;
  }
  if (bytes.outcome != "ok") {
    fail(bytes.text);
    return cfg;
  }
  const std::string& text = bytes.text;
  // A document that does not parse, or is not an object, applies nothing. A file holding only
  // null is treated like one that cannot be read: defaults, and no MAC address. The parser's
  // message gives the position but never the text it stopped in.
  util::json::OrderedJson doc;
  util::Status parsed = util::json::Parse(text, &doc);
  if (!parsed.ok()) {
    fail("not valid JSON: " + parsed.message());
    return cfg;
  }
  if (!doc.is_object()) {
    fail("not a JSON object");
    return cfg;
  }
  // A wrongly typed value leaves its field at the default, the other keys still apply, and the
  // URLs and the MAC address are then left as the file gave them. The message names the key and
  // the types; the value (a secret, perhaps) is left out.
  util::Status st = util::json::Decode(text, &cfg, util::json::Mode::kLenient);
  if (!st.ok()) {
    fail(util::json::ErrorWithoutValue(st));
    return cfg;
  }
  trimOneSlash(cfg.RegisterUrl);
  trimOneSlash(cfg.UploadUrl);
  return cfg;
}

std::shared_ptr<const Config> Loader::LoadBytes(const ConfigBytes& bytes,
                                                LoadReport* report) const {
  LoadReport local;
  LoadReport& r = report ? *report : local;
  r = LoadReport{FilePath, "", "", util::Now()};
  auto cfg = std::make_shared<Config>(DecodeConfig(bytes, &r));
  if (r.outcome == "ok") cfg->Mac = util::GetMacAddress();
  return cfg;
}

Loader& ConfigLoader() {
  static Loader* loader = new Loader();
  return *loader;
}

std::string ConfigFilePath() {
  util::MutexLock lock(&g_mu);
  return ConfigLoader().FilePath;
}

std::shared_ptr<const Config> AppConfig() {
  util::MutexLock lock(&g_mu);
  return current();
}

std::shared_ptr<const Config> LoadConfig() {
  Loader loader;
  loader.FilePath = ConfigFileLocation();
  {
    util::MutexLock lock(&g_mu);
    ConfigLoader().FilePath = loader.FilePath;
  }
  LoadReport report;
  auto loaded = loader.Load(&report);
  std::string keyProblem = updateKeyProblem(loaded->UpdateKey);
  auto cfg = std::make_shared<Config>(*loaded);
  cfg->TerminalType = util::IsLinux() ? "27" : "28";
  bool warn = false;
  bool warnKey = false;
  {
    util::MutexLock lock(&g_mu);
    keepLearned(*cfg);
    current() = cfg;
    lastReport() = report;
    if (report.outcome == "error" && warnedProblems().size() < kMaxWarnedProblems) {
      warn = warnedProblems().insert(report.path + "\n" + report.text).second;
    }
    // Every settings page view reloads the file: a malformed key is told once per bad value.
    if (!keyProblem.empty() && warnedProblems().size() < kMaxWarnedProblems) {
      warnKey = warnedProblems().insert("updatekey\n" + loaded->UpdateKey).second;
    }
  }
  if (warn) {
    LOG_WARNING("配置文件 {} 有误，出错的设置使用默认值：{}", report.path, report.text);
  }
  if (warnKey) LOG_ERROR("配置项updatekey无效，修正前拒绝所有客户端更新: {}", keyProblem);
  return cfg;
}

LoadReport LastLoadReport() {
  util::MutexLock lock(&g_mu);
  return lastReport();
}

void UpdateAppConfig(const std::function<void(Config&)>& change) {
  util::MutexLock lock(&g_mu);
  auto next = std::make_shared<Config>(*current());
  change(*next);
  current() = std::move(next);
}

void LearnBrokerSettings(const std::function<void(RabbitMQ&)>& change) {
  util::MutexLock lock(&g_mu);
  change(learned().RM);
  auto next = std::make_shared<Config>(*current());
  change(next->RM);
  current() = std::move(next);
}

void SetAppConfigForTesting(Config cfg) {
  util::MutexLock lock(&g_mu);
  learned().RM = nothingLearned();
  current() = std::make_shared<const Config>(std::move(cfg));
}

}  // namespace config
