#include "config/config_fields.h"

#include <string>
#include <type_traits>
#include <variant>

// The JSON binding of the records follows the table: a field added there is read and written
// without more code.
namespace config {

namespace {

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

}  // namespace config
