// Who may change the agent's settings: a system account that proves its password through PAM
// (service "oriqsteward") and is root or a member of the administrators' group.
//
//   std::optional<server::BasicCredentials> cred = server::ParseBasicAuthorization(header);
//   if (cred && server::CheckAdministrator(cred->user, cred->password, "sudo") ==
//                   server::AdminCheck::kAdmin) { ... }
//
// CheckAdministrator blocks (PAM modules read files, some wait after a failure): call it on a
// worker, never on an event thread. Every function here is safe to call from several threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace server {

// PAM's service name: /etc/pam.d/oriqsteward, installed by the package.
inline constexpr const char* kPamService = "oriqsteward";

// Longest user name and password taken from a request; longer ones are wrong credentials.
// 256 covers every name useradd accepts; 512 is PAM's own limit on one answer (PAM_MAX_RESP_SIZE).
inline constexpr size_t kMaxUserBytes = 256;
inline constexpr size_t kMaxPasswordBytes = 512;

enum class AdminCheck {
  kAdmin,           // the password is right and the account may change the settings
  kNotInGroup,      // the password is right, but the account is neither root nor in the group
  kBadCredentials,  // no such account, a wrong password, or an account PAM refuses
};

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The user and password of an "Authorization: Basic ..." value. Nothing for another scheme,
// base64 that is not strict, no ":", an empty user, a name or password over its limit, or
// control characters (a NUL would cut the text PAM sees).
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header);

// Authenticates user with password through PAM (pam_authenticate, then pam_acct_mgmt): the
// account PAM settled on (a module may map the name), or nothing for wrong credentials. One check
// at a time in the process. Does not wait after a failure: the caller decides how long a wrong
// answer takes, and how often one may be tried (server/login_turns.h).
std::optional<std::string> Authenticate(const std::string& user, const std::string& password);

// Authenticate, then IsAdministratorAccount for the account PAM settled on.
AdminCheck CheckAdministrator(const std::string& user, const std::string& password,
                              const std::string& admin_group);

// True when the account is root, or admin_group is not empty and names a group the account is a
// member of (its primary group counts). False for an unknown account or group.
bool IsAdministratorAccount(const std::string& user, const std::string& admin_group);

}  // namespace server
