#include "monitor/check_admin.h"

#include "config/config_file.h"
#include "config/config_loader.h"
#include "monitor/handlers.h"
#include "util/login_turns.h"

namespace monitor {

namespace {

util::LoginTurns& turns() {
  static auto* t = new util::LoginTurns;
  return *t;
}

std::string_view word(util::AdminCheck outcome) {
  switch (outcome) {
    case util::AdminCheck::kAdmin:
      return "admin";
    case util::AdminCheck::kNotInGroup:
      return "not-in-group";
    case util::AdminCheck::kBadCredentials:
      break;
  }
  return "bad";
}

// The group as config.json names it now, read by the monitor itself: a worker that says
// otherwise is not asked.
std::string adminGroup() {
  return config::DecodeConfig(config::ReadConfigFile(config::ConfigFileLocation())).AdminGroup;
}

}  // namespace

util::StatusOr<AdminVerdict> CheckCredentials(const std::string& user,
                                              const std::string& password) {
  // What could never pass costs no turn and reaches no PAM module.
  if (!util::CredentialsInBounds(user, password)) return AdminVerdict{};
  if (!turns().Take(user)) {
    return util::Status::Error(util::Code::kRefused, "too many checks wait their turn");
  }
  AdminVerdict v = CheckAdministrator(user, password, adminGroup());
  // Only wrong passwords use up the rate.
  if (v.outcome != util::AdminCheck::kBadCredentials) turns().Passed();
  return v;
}

void HandleCheckAdmin(const WorkerIdentity&, const CheckAdmin& r, Reply* reply) {
  util::StatusOr<AdminVerdict> v = CheckCredentials(r.user, r.password);
  if (!v.ok()) {
    reply->code = v.status().code();
    reply->message = v.status().message();
    return;
  }
  reply->code = util::Code::kOk;
  reply->fields = {std::string(word(v->outcome)), v->account};
}

}  // namespace monitor
