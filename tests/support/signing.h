// Ed25519 key pairs made in a test, to sign packages the way a platform owner would.
//
//   testsupport::SigningKey key = testsupport::SigningKey::Generate();
//   cfg.UpdateKey = key.PublicBase64();
//   std::string signature = key.SignBase64(package);  // what custom.signature carries
//
// A key is a value; use it from one thread at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace testsupport {

class SigningKey {
 public:
  static SigningKey Generate();
  // The base64 of the 32 raw bytes of the public key (44 characters).
  std::string PublicBase64() const;
  // The base64 of the 64-byte signature over data.
  std::string SignBase64(std::string_view data) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace testsupport
