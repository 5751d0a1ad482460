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

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/config_file.h"

namespace config {

// How one load of config.json went: "ok", "missing" (defaults apply), or "error" with what was
// wrong (the file unreadable, not JSON with the parser's position, or the key whose value has the
// wrong type). The text never holds a value from the file, so no secret can reach it.
struct LoadReport {
  std::string path;
  std::string outcome;
  std::string text;  // empty unless outcome is "error"
  std::chrono::system_clock::time_point time;
};

struct Loader {
  std::string FilePath;
  // Reads FilePath into a new record; never fails. How it went goes to *report when given.
  std::shared_ptr<const Config> Load(LoadReport* report = nullptr) const;
  // The same for bytes read already (ReadConfigFile's answer for FilePath).
  std::shared_ptr<const Config> LoadBytes(const ConfigBytes& bytes,
                                          LoadReport* report = nullptr) const;
};

// The rules of Loader::Load for bytes read already, short of the computer's MAC address (the
// loader adds it): the record, and how it went in report's outcome and text.
Config DecodeConfig(const ConfigBytes& bytes, LoadReport* report = nullptr);

// The process's loader; FilePath is set by every LoadConfig.
Loader& ConfigLoader();
std::string ConfigFilePath();

// The current record (never empty once LoadConfig has run; defaults before).
std::shared_ptr<const Config> AppConfig();

// Loads config.json from the installation root and makes it the current record. Broker settings
// learned while running (LearnBrokerSettings) stay for every broker field the file leaves empty.
// A load with outcome "error" logs one WARNING naming the file and the problem, once per process
// for each distinct problem: pages reload the file at every view.
std::shared_ptr<const Config> LoadConfig();

// The report of the last LoadConfig (outcome empty before the first).
LoadReport LastLoadReport();

// Changes the current record in place: copy, change, publish.
void UpdateAppConfig(const std::function<void(Config&)>& change);

// Changes the broker settings of the current record like UpdateAppConfig, and remembers the
// fields it sets for the life of the process: the settings learned at registration, the queue
// name of this computer. A later LoadConfig keeps each learned text field the file leaves empty,
// and the learned port together with the learned host whenever the file names no broker host
// (a port without its host means nothing, and a saved form always writes one). So a reload of
// config.json, which every settings page view makes, never takes the broker away.
void LearnBrokerSettings(const std::function<void(RabbitMQ&)>& change);

}  // namespace config
