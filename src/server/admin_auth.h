// The credentials a request carries for the settings pages. Whether they are an administrator's
// the monitor decides (PAM runs there, server/sign_in.h asks it); this file only reads the header.
//
//   std::optional<server::BasicCredentials> cred = server::ParseBasicAuthorization(header);
//   if (cred) { ... server::SignIn(c, *cred, group) ... }
//
// Safe to call from several threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/account.h"

namespace server {

using util::AdminCheck;
using util::kMaxPasswordBytes;
using util::kMaxUserBytes;

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The user and password of an "Authorization: Basic ..." value. Nothing for another scheme,
// base64 that is not strict, no ":", an empty user, a name or password over its limit, or
// control characters (a NUL would cut the text PAM sees).
std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header);

}  // namespace server
