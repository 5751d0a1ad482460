#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

#include "config/config.h"
#include "config/config_fields.h"
#include "util/files.h"
#include "util/location.h"
#include "util/mac.h"
#include "util/seams.h"

namespace config {

namespace {

std::mutex g_mu;  // guards g_current and the loader's FilePath

std::shared_ptr<const Config>& current() {
  static auto* cur = new std::shared_ptr<const Config>(std::make_shared<Config>());
  return *cur;
}

void Publish(std::shared_ptr<const Config> cfg) {
  std::lock_guard<std::mutex> lock(g_mu);
  current() = std::move(cfg);
}

void trimOneSlash(std::string& s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
}

// Binds one table field that is a member of record R (Config or its RabbitMQ); fields of the
// other record are left to that record's binder.
template <class R>
void bindField(util::json::Fields<R>& f, const ConfigField& field) {
  std::string key(field.jsonKey);
  std::visit(
      [&](auto m) {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, std::string R::*>) {
          f.Text(key, m);
        } else if constexpr (std::is_same_v<M, long long R::*>) {
          f.Int(key, m);
        }
      },
      field.member);
}

}  // namespace

void RabbitMQ::JsonFields(util::json::Fields<RabbitMQ>& f) {
  for (const ConfigField& field : kConfigFields) {
    if (InBroker(field)) bindField(f, field);
  }
}

// RM is bound as one object where its fields stand in the table.
void Config::JsonFields(util::json::Fields<Config>& f) {
  bool brokerBound = false;
  for (const ConfigField& field : kConfigFields) {
    if (!InBroker(field)) {
      bindField(f, field);
    } else if (!brokerBound) {
      f.Object(std::string(kBrokerKey), &Config::RM);
      brokerBound = true;
    }
  }
}

Config NewConfig() { return Config(); }

std::shared_ptr<const Config> Loader::Load() const {
  auto cfg = std::make_shared<Config>(NewConfig());
  std::string text;
  if (!util::ReadWholeFile(FilePath, &text).ok()) return cfg;
  // A document that does not parse, or is not an object, applies nothing. A file holding only
  // null is treated like one that cannot be read: defaults, and no MAC address.
  util::json::OrderedJson doc;
  if (!util::json::Parse(text, &doc).ok() || !doc.is_object()) return cfg;
  // A wrongly typed value leaves its field at the default, the other keys still apply, and the
  // URLs and the MAC address are then left as the file gave them.
  util::Status st = util::json::Decode(text, cfg.get(), util::json::Mode::kLenient);
  if (!st.ok()) return cfg;
  trimOneSlash(cfg->RegisterUrl);
  trimOneSlash(cfg->UploadUrl);
  cfg->Mac = util::GetMacAddress();
  return cfg;
}

Loader& ConfigLoader() {
  static Loader* loader = new Loader();
  return *loader;
}

std::string ConfigFilePath() {
  std::lock_guard<std::mutex> lock(g_mu);
  return ConfigLoader().FilePath;
}

std::shared_ptr<const Config> AppConfig() {
  std::lock_guard<std::mutex> lock(g_mu);
  return current();
}

std::shared_ptr<const Config> LoadConfig() {
  Loader loader;
  loader.FilePath = util::JoinPath(util::GetExeUpPath(), "config.json");
  {
    std::lock_guard<std::mutex> lock(g_mu);
    ConfigLoader().FilePath = loader.FilePath;
  }
  auto loaded = loader.Load();
  auto cfg = std::make_shared<Config>(*loaded);
  cfg->TerminalType = util::IsLinux() ? "27" : "28";
  std::shared_ptr<const Config> result = cfg;
  Publish(result);
  return result;
}

void UpdateAppConfig(const std::function<void(Config&)>& change) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto next = std::make_shared<Config>(*current());
  change(*next);
  current() = std::move(next);
}

void SetAppConfigForTesting(Config cfg) { Publish(std::make_shared<const Config>(std::move(cfg))); }

}  // namespace config
