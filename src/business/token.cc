#include "business/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include "util/base64.h"
#include "util/seams.h"

namespace business {

std::string base64URLSafe(std::string_view buffer) {
  std::string out = util::EncodeBase64(buffer);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string createToken(const std::string& accessKey, const std::string& SecretKey) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(util::Now().time_since_epoch());
  std::string encodedTime = base64URLSafe(std::to_string(now.count() + 300));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  // A non-null key pointer also for the empty key: HMAC treats a null key as "no key given".
  static const unsigned char kNoKey[1] = {0};
  const unsigned char* key =
      SecretKey.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(SecretKey.data());
  HMAC(EVP_sha1(), key, static_cast<int>(SecretKey.size()),
       reinterpret_cast<const unsigned char*>(encodedTime.data()), encodedTime.size(), digest,
       &digestLen);
  std::string signature =
      base64URLSafe(std::string_view(reinterpret_cast<const char*>(digest), digestLen));
  // URL-safe base64 has no "@", so the last two separators stay unambiguous even if accessKey
  // contains one.
  return accessKey + "@" + signature + "@" + encodedTime;
}

}  // namespace business
