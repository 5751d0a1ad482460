// The platform access token: "<TokenID>@<signature>@<encoded time>".
//
//   std::string token = business::createToken(cfg->TokenID, cfg->TokenKey);
//
// The encoded time is the current Unix time plus 300 s (the token stays valid five minutes),
// written in decimal and URL-safe base64 encoded; the signature is the HMAC-SHA1 of that encoded
// text under the token key, URL-safe base64 encoded. Two tokens made in the same second are equal.
#pragma once

#include <string>
#include <string_view>

namespace business {

// Reads util::Now() once; never fails (an empty key or identifier is allowed).
std::string createToken(const std::string& accessKey, const std::string& SecretKey);

// Standard base64 with "=" padding kept, then "+" -> "-" and "/" -> "_".
std::string base64URLSafe(std::string_view buffer);

}  // namespace business
