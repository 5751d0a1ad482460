// The identity a program started for a user runs with, from the account database: ids, groups,
// HOME, USER and LOGNAME, the agent's PATH, and the session variables handed in (taken from the
// user's own process); nothing else of the agent's environment. And who counts as an
// administrator of this computer, the account database's part of that. Safe from any thread.
//
//   util::StatusOr<util::Account> a = util::AccountFor(owner.uid, owner.session);
//   util::StartDetached("pactl", args, &a->identity);
#pragma once

#include <sys/types.h>

#include <cstddef>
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

// Longest user name and password taken as credentials; longer ones are wrong credentials.
// 256 covers every name useradd accepts; 512 is PAM's own limit on one answer (PAM_MAX_RESP_SIZE).
inline constexpr size_t kMaxUserBytes = 256;
inline constexpr size_t kMaxPasswordBytes = 512;

// Whether a user name and password may be handed to PAM at all: a name that is not empty, both
// within their limits, and no control characters (a NUL would cut the text PAM sees).
bool CredentialsInBounds(std::string_view user, std::string_view password);

enum class AdminCheck {
  kAdmin,           // the password is right and the account may change the settings
  kNotInGroup,      // the password is right, but the account is neither root nor in the group
  kBadCredentials,  // no such account, a wrong password, or an account PAM refuses
};

// True when the account is root, or admin_group is not empty and names a group the account is a
// member of (its primary group counts). False for an unknown account or group.
bool IsAdministratorAccount(const std::string& user, const std::string& admin_group);

}  // namespace util
