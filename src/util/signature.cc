#include "util/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "util/base64.h"
#include "util/fd.h"
#include "util/strings.h"

namespace util {

namespace {

// A read-only mapping of a whole regular file, unmapped when it goes.
class Mapped {
 public:
  Status Open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return Status::Error(Code::kIo, PathErrorText("open", path, errno));
    return Map(fd.get(), path);
  }
  // The file open at fd, shown as path; the mapping outlives the descriptor.
  Status Map(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      return Status::Error(Code::kIo, PathErrorText("stat", path, errno));
    }
    if (!S_ISREG(st.st_mode)) return Status::Error(Code::kIo, "not a regular file: " + path);
    size_ = static_cast<size_t>(st.st_size);
    if (size_ == 0) return Status::OK();  // nothing to map; the empty message is still checked
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return Status::Error(Code::kIo, PathErrorText("mmap", path, errno));
    data_ = p;
    return Status::OK();
  }
  ~Mapped() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<char*>(data_), size_);
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

StatusOr<Ed25519Key> Ed25519Key::Parse(std::string_view base64) {
  std::string text = TrimSpace(base64);
  std::string raw;
  // 44 characters with one '=' give 33 - 1 = 32 bytes; the size test rejects valid base64 of other
  // lengths.
  if (!DecodeBase64(text, &raw) || raw.size() != kEd25519KeyBytes) {
    return Status::Error(
        Code::kInvalid,
        fmt::format("不是32字节Ed25519公钥的base64（应为44个字符，实为{}个）", text.size()));
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (key == nullptr) return Status::Error(Code::kInvalid, "OpenSSL不接受此Ed25519公钥");
  // Copies of the key share one EVP_PKEY, freed with the last of them.
  return Ed25519Key(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free));
}

namespace {

// Unlike Parse, this trims nothing: white space around a signature makes it kInvalid.
Status decodeSignature(std::string_view base64, std::string* sig) {
  if (!DecodeBase64(base64, sig) || sig->size() != kEd25519SignatureBytes) {
    return Status::Error(Code::kInvalid, "签名不是64字节的base64");
  }
  return Status::OK();
}

}  // namespace

Status Ed25519Key::CheckSignatureForm(std::string_view signatureBase64) {
  std::string sig;
  return decodeSignature(signatureBase64, &sig);
}

Status Ed25519Key::Verify(std::string_view data, std::string_view signatureBase64) const {
  std::string sig;
  if (Status st = decodeSignature(signatureBase64, &sig); !st.ok()) return st;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest type stays null because Ed25519 does its own hashing.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
    return Status::Error(Code::kUnknown, "OpenSSL无法开始验证签名");
  }
  // Ed25519 is one-shot: the whole message in one call.
  int rc =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Negative results, which are OpenSSL errors, are refused too.
  if (rc != 1) return Status::Error(Code::kRefused, "签名与内容不符");
  return Status::OK();
}

Status Ed25519Key::VerifyFile(const std::string& path, std::string_view signatureBase64) const {
  Mapped file;
  if (Status st = file.Open(path); !st.ok()) return st;
  // The mapping is released only after Verify has returned, so the view stays valid throughout.
  return Verify(file.bytes(), signatureBase64);
}

Status Ed25519Key::VerifyOpenFile(int fd, const std::string& shown,
                                  std::string_view signatureBase64) const {
  Mapped file;
  if (Status st = file.Map(fd, shown); !st.ok()) return st;
  return Verify(file.bytes(), signatureBase64);
}

}  // namespace util
