/*
 * Makes Ed25519 key pairs with OpenSSL and hands out the public key and signatures as base64 text.
 */
#include "support/signing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "util/base64.h"

namespace testsupport {

SigningKey SigningKey::Generate() {
  SigningKey k;
  // The shared pointer frees the key through EVP_PKEY_free, so copies of a SigningKey share one
  // key pair.
  k.key_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  EXPECT_NE(k.key_, nullptr);
  return k;
}

std::string SigningKey::PublicBase64() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw, &len), 1);
  return util::EncodeBase64(std::string_view(reinterpret_cast<char*>(raw), len));
}

std::string SigningKey::SignBase64(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 does its own hashing: the digest argument must stay null and the data must go through
  // one EVP_DigestSign call.
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig, &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  return util::EncodeBase64(std::string_view(reinterpret_cast<char*>(sig), len));
}

}  // namespace testsupport
