// The password check of an administrator: a system account that proves its password through PAM
// (service "oriqsteward") and is root or a member of the administrators' group. Only the monitor
// runs it: PAM's modules read the shadow file.
//
//   monitor::AdminVerdict v = monitor::CheckAdministrator(user, password, "sudo");
//   if (v.outcome == util::AdminCheck::kAdmin) ... v.account may change the settings ...
//
// Blocks (PAM modules read files): call it on a request thread. Safe from several threads.
#pragma once

#include <optional>
#include <string>

#include "util/account.h"

namespace monitor {

// PAM's service name: /etc/pam.d/oriqsteward, installed by the package.
inline constexpr const char* kPamService = "oriqsteward";

// Authenticates user with password through PAM (pam_authenticate, then pam_acct_mgmt): the
// account PAM settled on (a module may map the name), or nothing for wrong credentials. One check
// at a time in the process. Does not wait after a failure: the worker decides how long a wrong
// answer takes, and how often one may be tried (util/login_turns.h).
std::optional<std::string> Authenticate(const std::string& user, const std::string& password);

struct AdminVerdict {
  util::AdminCheck outcome = util::AdminCheck::kBadCredentials;
  std::string account;  // the account PAM settled on; empty for wrong credentials
};

// Authenticate, then util::IsAdministratorAccount for the account PAM settled on.
AdminVerdict CheckAdministrator(const std::string& user, const std::string& password,
                                const std::string& admin_group);

}  // namespace monitor
