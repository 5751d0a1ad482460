// The identity a program started for a user runs with, from the account database: ids, groups,
// HOME, USER and LOGNAME, the agent's PATH, and the session variables handed in (taken from the
// user's own process); nothing else of the agent's environment. Safe from any thread.
//
//   util::StatusOr<util::Account> a = util::AccountFor(owner.uid, owner.session);
//   util::StartDetached("pactl", args, &a->identity);
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/process.h"

namespace util {

struct Account {
  std::string name;
  Identity identity;
};

// The account of uid; kNotFound when the account database has none.
StatusOr<Account> AccountFor(uid_t uid,
                             const std::vector<std::pair<std::string, std::string>>& session);

// Whether name is a plain account name (letters, digits, "_", "-", "." and a final "$", not
// starting with "-" or ".", at most 32 bytes): nothing that could act as a path or an option.
bool IsPlainAccountName(std::string_view name);

}  // namespace util
