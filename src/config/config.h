// The agent's configuration record and its defaults. The record's fields and their config.json
// keys come from one table (config_fields.h); loading it and the current record every worker
// reads are config_loader.h's.
//
//   config::Config cfg = config::NewConfig();   // the defaults
//   util::Status st = util::json::Decode(text, &cfg, util::json::Mode::kLenient);
#pragma once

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
  // Address the three listeners bind instead of this computer's loopback addresses ("0.0.0.0" for
  // every interface); empty means 127.0.0.1 and ::1.
  std::string ListenHost;
  // Members of this group (and root) may use the settings pages.
  std::string AdminGroup = "sudo";
  // The update publisher's Ed25519 public key, base64 of its 32 raw bytes. Set, only packages
  // signed with it are unpacked; a malformed value refuses every update. Empty: no signature check.
  std::string UpdateKey;

  static void JsonFields(util::json::Fields<Config>& f);
};

// A record holding the defaults.
Config NewConfig();

}  // namespace config
