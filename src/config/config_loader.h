// The current configuration record every worker reads, and loading it from config.json in the
// installation root.
//
//   std::shared_ptr<const config::Config> cfg = config::AppConfig();  // take it once per use
//   int port = cfg->ServerPort;
//
// The current record is replaced whole by LoadConfig and changed in place only through
// UpdateAppConfig or LearnBrokerSettings (copy, change, publish), so readers always see one record
// whole.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/config.h"

namespace config {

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

// Loads config.json from the installation root and makes it the current record. Broker settings
// learned while running (LearnBrokerSettings) stay for every broker field the file leaves empty.
std::shared_ptr<const Config> LoadConfig();

// Changes the current record in place: copy, change, publish.
void UpdateAppConfig(const std::function<void(Config&)>& change);

// Changes the broker settings of the current record like UpdateAppConfig, and remembers the
// fields it sets for the life of the process: the settings learned at registration, the queue
// name of this computer. A later LoadConfig keeps each learned text field the file leaves empty,
// and the learned port together with the learned host whenever the file names no broker host
// (a port without its host means nothing, and a saved form always writes one). So a reload of
// config.json, which every settings page view makes, never takes the broker away.
void LearnBrokerSettings(const std::function<void(RabbitMQ&)>& change);

// Publishes a record as the current one and forgets learned broker settings (tests).
void SetAppConfigForTesting(Config cfg);

}  // namespace config
