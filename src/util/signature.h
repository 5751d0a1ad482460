// Ed25519 signatures over files: the check that an update package is the one its publisher signed.
// Keys and signatures travel as standard base64 (RFC 4648, "=" padding) of their raw bytes.
//
//   util::StatusOr<util::Ed25519Key> key = util::Ed25519Key::Parse(cfg.UpdateKey);
//   if (!key.ok()) refuse(key.status().message());           // malformed: never "no check"
//   util::Status st = key->VerifyFile(path, signatureBase64);  // ok only for the exact bytes
//
// A key is an immutable value: copy it freely and use it from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace util {

inline constexpr size_t kEd25519KeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

class Ed25519Key {
 public:
  // The key from the base64 of its 32 raw bytes (44 characters). kInvalid, with a reason that
  // shows no more than the text's length, when it is anything else.
  static StatusOr<Ed25519Key> Parse(std::string_view base64);

  // OK when signatureBase64 is this key's signature over the exact bytes of the file at path.
  // kInvalid when the signature is not the base64 of 64 bytes, kRefused when it does not verify,
  // kIo when the file cannot be read. The file is mapped, not copied, so its size costs no memory.
  Status VerifyFile(const std::string& path, std::string_view signatureBase64) const;
  // The same for the regular file open for reading at fd, shown as shown in errors.
  Status VerifyOpenFile(int fd, const std::string& shown, std::string_view signatureBase64) const;
  // The same over bytes in memory.
  Status Verify(std::string_view data, std::string_view signatureBase64) const;

  // OK when signatureBase64 has the form of a signature (the base64 of 64 bytes), so a malformed
  // one can be refused before there is anything to verify; kInvalid otherwise.
  static Status CheckSignatureForm(std::string_view signatureBase64);

 private:
  explicit Ed25519Key(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace util
