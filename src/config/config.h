// The agent's configuration record, its defaults, and the current record every worker reads.
//
//   std::shared_ptr<const config::Config> cfg = config::AppConfig();  // take it once per use
//   int port = cfg->ServerPort;
//
// The current record is replaced whole by LoadConfig and changed in place only through
// UpdateAppConfig (copy, change, publish), so readers always see one record whole.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "util/json.h"

namespace config {

inline constexpr const char* kDefaultAllowHeaders =
    "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token,user-token, "
    "User-Token,Authorization, accept, origin, Cache-Control, X-Requested-With,omtoken";

struct RabbitMQ {
  std::string RServerIP;
  long long RServerPort = 1883;
  std::string RUserName;
  std::string RPassWord;
  std::string RQueueName;

  static void JsonFields(util::json::Fields<RabbitMQ>& f);
};

struct Config {
  long long ServerPort = 30222;
  long long YQPort = 10086;
  long long WebPort = 40222;
  long long CheckPort = 40224;
  std::string RegisterUrl;
  long long Frequency = 10;
  std::string Version = "1.0";
  std::string UploadUrl;
  std::string Mac;
  std::string TerminalType = "27";
  std::string TokenID;
  std::string TokenKey;
  RabbitMQ RM;
  std::string TransferUrl;
  long long TransTimeout = 5;
  std::string AllowHeaders = kDefaultAllowHeaders;
  // Platform hosts trusted beside those of the three URLs above, separated by commas.
  std::string TrustedHosts;

  static void JsonFields(util::json::Fields<Config>& f);
};

// A record holding the defaults.
Config NewConfig();

struct Loader {
  std::string FilePath;
  // Reads FilePath into a new record; never fails.
  std::shared_ptr<const Config> Load() const;
};

// The process's loader; FilePath is set by every LoadConfig.
Loader& ConfigLoader();
std::string ConfigFilePath();

// The current record (never empty once LoadConfig has run; defaults before).
std::shared_ptr<const Config> AppConfig();

// Loads config.json from the installation root and makes it the current record.
std::shared_ptr<const Config> LoadConfig();

// Changes the current record in place: copy, change, publish.
void UpdateAppConfig(const std::function<void(Config&)>& change);

// Publishes a record as the current one (tests).
void SetAppConfigForTesting(Config cfg);

}  // namespace config
