// The update signature check (util/signature.h), whose key comes from config.json and whose
// signature comes from the platform's answer. The input holds the key text on its first line, the
// signature text on its second, and the signed bytes after that.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "support.h"
#include "util/base64.h"
#include "util/signature.h"
#include "util/strings.h"

namespace {

// A key whose private half no input can know: nothing may verify under it.
const util::Ed25519Key& fixedKey() {
  static const util::Ed25519Key* key = [] {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY* pair = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (pair == nullptr || EVP_PKEY_get_raw_public_key(pair, raw, &len) != 1) {
      fuzzsupport::Fail("cannot make a key");
    }
    EVP_PKEY_free(pair);
    util::StatusOr<util::Ed25519Key> k =
        util::Ed25519Key::Parse(util::EncodeBase64(std::string(reinterpret_cast<char*>(raw), len)));
    if (!k.ok()) fuzzsupport::Fail("a made key does not parse", k.status().message());
    return new util::Ed25519Key(*k);
  }();
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::IsolateAgent();
  (void)fixedKey();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzzsupport::AsText(data, size));
  size_t first = text.find('\n');
  std::string keyText = text.substr(0, first);
  std::string rest = first == std::string::npos ? "" : text.substr(first + 1);
  size_t second = rest.find('\n');
  std::string signature = rest.substr(0, second);
  std::string signedBytes = second == std::string::npos ? "" : rest.substr(second + 1);

  // Strict: only the one canonical spelling of some bytes decodes.
  for (const std::string& t : {keyText, signature}) {
    std::string decoded;
    if (util::DecodeBase64(t, &decoded) && util::EncodeBase64(decoded) != t) {
      fuzzsupport::Fail("decoded a non-canonical spelling", t);
    }
  }
  util::StatusOr<util::Ed25519Key> key = util::Ed25519Key::Parse(keyText);
  std::string raw;
  if (key.ok() && !(util::DecodeBase64(util::TrimSpace(keyText), &raw) && raw.size() == 32)) {
    fuzzsupport::Fail("parsed a key that is not 32 bytes of base64", keyText);
  }
  if (key.ok()) (void)key->Verify(signedBytes, signature);
  util::Status st = fixedKey().Verify(signedBytes, signature);
  if (st.ok()) fuzzsupport::Fail("verified under a key whose private half is unknown", signature);
  if (st.code() == util::Code::kInvalid && util::Ed25519Key::CheckSignatureForm(signature).ok()) {
    fuzzsupport::Fail("form check disagrees with the verifier", signature);
  }
  return 0;
}
