#include "server/admin_auth.h"

#include <cstring>

#include "util/base64.h"
#include "util/strings.h"

namespace server {

namespace {

// "Basic " plus the base64 of the longest name, ":" and the longest password, with room for
// blanks: anything longer cannot be credentials we would accept, so it is not decoded.
constexpr size_t kMaxHeaderBytes = 16 + (kMaxUserBytes + 1 + kMaxPasswordBytes + 2) / 3 * 4;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header) {
  header = trimBlanks(header);
  if (header.size() > kMaxHeaderBytes || header.size() < 6) return std::nullopt;
  if (!util::EqualFoldAscii(header.substr(0, 5), "basic") || header[5] != ' ') return std::nullopt;
  // Strict standard base64, as every browser writes it.
  std::string decoded;
  if (!util::DecodeBase64(trimBlanks(header.substr(6)), &decoded)) return std::nullopt;
  size_t colon = decoded.find(':');
  if (colon == 0 || colon == std::string::npos) return std::nullopt;
  BasicCredentials cred{decoded.substr(0, colon), decoded.substr(colon + 1)};
  explicit_bzero(decoded.data(), decoded.size());
  if (!util::CredentialsInBounds(cred.user, cred.password)) {
    explicit_bzero(cred.password.data(), cred.password.size());
    return std::nullopt;
  }
  return cred;
}

}  // namespace server
