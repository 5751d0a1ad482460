// The one list of the settings: every field of Config with its config.json key, its settings-form
// key and its kind. The JSON binder, the form reader, the settings pages' data and the form's key
// list are all derived from it, so a new setting is one line here (plus its member in config.h).
//
//   for (const config::ConfigField& f : config::kConfigFields) {
//     if (const std::string* v = config::TextOf(cfg, f)) ...;
//   }
//
// The order is config.json's: a saved file lists its keys in this order, with the broker fields
// nested under "RM" where they stand.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "config/config.h"

namespace config {

enum class FieldKind {
  kText,
  kInt,
  kSecret,  // text that no page shows and that a form posting it empty leaves unchanged
};

// Where a field's value lives: a member of Config itself or of its broker record RM.
using FieldMember = std::variant<std::string Config::*, long long Config::*,
                                 std::string RabbitMQ::*, long long RabbitMQ::*>;

struct ConfigField {
  std::string_view name;     // the member's name; the key in the settings pages' data
  std::string_view jsonKey;  // the key in config.json
  std::string_view formKey;  // the settings form's key; empty where the form does not carry it
  FieldKind kind;
  FieldMember member;
};

// The key of the broker record in config.json and in the pages' data.
inline constexpr std::string_view kBrokerKey = "RM";

inline constexpr std::array kConfigFields = {
    ConfigField{"ServerPort", "serverport", "serverport", FieldKind::kInt, &Config::ServerPort},
    ConfigField{"YQPort", "yqport", "yqport", FieldKind::kInt, &Config::YQPort},
    ConfigField{"WebPort", "webport", "webport", FieldKind::kInt, &Config::WebPort},
    ConfigField{"CheckPort", "checkport", "checkport", FieldKind::kInt, &Config::CheckPort},
    ConfigField{"RegisterUrl", "registerurl", "registerurl", FieldKind::kText,
                &Config::RegisterUrl},
    ConfigField{"Frequency", "frequency", "", FieldKind::kInt, &Config::Frequency},
    ConfigField{"Version", "version", "version", FieldKind::kText, &Config::Version},
    ConfigField{"UploadUrl", "uploadurl", "uploadurl", FieldKind::kText, &Config::UploadUrl},
    ConfigField{"Mac", "mac", "", FieldKind::kText, &Config::Mac},
    ConfigField{"TerminalType", "terminaltype", "terminaltype", FieldKind::kText,
                &Config::TerminalType},
    ConfigField{"TokenID", "tokenid", "tokenid", FieldKind::kText, &Config::TokenID},
    ConfigField{"TokenKey", "tokenkey", "tokenkey", FieldKind::kSecret, &Config::TokenKey},
    ConfigField{"RServerIP", "rserverip", "rserverip", FieldKind::kText, &RabbitMQ::RServerIP},
    ConfigField{"RServerPort", "rserverport", "rserverport", FieldKind::kInt,
                &RabbitMQ::RServerPort},
    ConfigField{"RUserName", "rusername", "rusername", FieldKind::kText, &RabbitMQ::RUserName},
    ConfigField{"RPassWord", "rpassword", "rpassword", FieldKind::kSecret, &RabbitMQ::RPassWord},
    ConfigField{"RQueueName", "rqueuename", "rqueuename", FieldKind::kText, &RabbitMQ::RQueueName},
    ConfigField{"TransferUrl", "transferurl", "transferurl", FieldKind::kText,
                &Config::TransferUrl},
    ConfigField{"TransTimeout", "transtimeout", "transtimeout", FieldKind::kInt,
                &Config::TransTimeout},
    ConfigField{"AllowHeaders", "allowheaders", "allowheaders", FieldKind::kText,
                &Config::AllowHeaders},
    ConfigField{"TrustedHosts", "trustedhosts", "trustedhosts", FieldKind::kText,
                &Config::TrustedHosts},
    ConfigField{"ListenHost", "listenhost", "listenhost", FieldKind::kText, &Config::ListenHost},
    ConfigField{"AdminGroup", "admingroup", "admingroup", FieldKind::kText, &Config::AdminGroup},
    ConfigField{"UpdateKey", "updatekey", "updatekey", FieldKind::kText, &Config::UpdateKey},
};

// True for a field of the broker record RM.
constexpr bool InBroker(const ConfigField& f) {
  return std::holds_alternative<std::string RabbitMQ::*>(f.member) ||
         std::holds_alternative<long long RabbitMQ::*>(f.member);
}

namespace internal {

template <class V, class C>
auto* valueOf(C& c, const ConfigField& f) {
  using Out = std::conditional_t<std::is_const_v<C>, const V, V>;
  return std::visit(
      [&c](auto m) -> Out* {
        using M = decltype(m);
        if constexpr (std::is_same_v<M, V Config::*>) {
          return &(c.*m);
        } else if constexpr (std::is_same_v<M, V RabbitMQ::*>) {
          return &(c.RM.*m);
        } else {
          return nullptr;
        }
      },
      f.member);
}

constexpr bool kindsMatchMembers() {
  return std::all_of(kConfigFields.begin(), kConfigFields.end(), [](const ConfigField& f) {
    bool integer = std::holds_alternative<long long Config::*>(f.member) ||
                   std::holds_alternative<long long RabbitMQ::*>(f.member);
    return integer == (f.kind == FieldKind::kInt);
  });
}
static_assert(kindsMatchMembers(), "a field's kind must match its member's type");

// The JSON writer nests RM as one object, so its fields must stand together.
constexpr bool brokerFieldsAdjacent() {
  auto first = std::find_if(kConfigFields.begin(), kConfigFields.end(), InBroker);
  auto past = std::find_if_not(first, kConfigFields.end(), InBroker);
  return std::none_of(past, kConfigFields.end(), InBroker);
}
static_assert(brokerFieldsAdjacent(), "the broker fields must stand together");

constexpr size_t formFieldCount() {
  return std::count_if(kConfigFields.begin(), kConfigFields.end(),
                       [](const ConfigField& f) { return !f.formKey.empty(); });
}

}  // namespace internal

// The field's text (text and secret fields) in c; nullptr for an integer field.
inline std::string* TextOf(Config& c, const ConfigField& f) {
  return internal::valueOf<std::string>(c, f);
}
inline const std::string* TextOf(const Config& c, const ConfigField& f) {
  return internal::valueOf<std::string>(c, f);
}
// The field's integer in c; nullptr for a text or secret field.
inline long long* IntOf(Config& c, const ConfigField& f) {
  return internal::valueOf<long long>(c, f);
}
inline const long long* IntOf(const Config& c, const ConfigField& f) {
  return internal::valueOf<long long>(c, f);
}

// The keys of the settings form, in the order of kConfigFields.
inline constexpr auto kFormKeys = [] {
  std::array<std::string_view, internal::formFieldCount()> keys{};
  size_t n = 0;
  for (const ConfigField& f : kConfigFields) {
    if (!f.formKey.empty()) keys[n++] = f.formKey;
  }
  return keys;
}();

}  // namespace config
