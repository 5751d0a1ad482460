#include "server/credential_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <cstdint>

namespace server {

CredentialCache::CredentialCache(Clock clock) : clock_(std::move(clock)) {
  // Without random bytes nothing is remembered: every request asks PAM, as it always did.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) key_.fill(0);
}

CredentialCache& CredentialCache::Global() {
  static auto* cache = new CredentialCache;
  return *cache;
}

CredentialCache::Digest CredentialCache::digestOf(const std::string& user,
                                                  const std::string& password) const {
  // The name's length first, so "ab"+"c" and "a"+"bc" differ.
  uint32_t n = static_cast<uint32_t>(user.size());
  std::string text;
  text.reserve(4 + user.size() + password.size());
  for (int shift : {24, 16, 8, 0}) text.push_back(static_cast<char>((n >> shift) & 0xff));
  text += user;
  text += password;
  Digest out{};
  unsigned int outLen = 0;
  bool ok = HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
                 reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(),
                 &outLen) != nullptr &&
            outLen == out.size();
  OPENSSL_cleanse(text.data(), text.size());
  if (!ok) out.fill(0);
  return out;
}

std::optional<std::string> CredentialCache::Find(const std::string& user,
                                                 const std::string& password) {
  if (key_ == std::array<unsigned char, 32>{}) return std::nullopt;
  Digest d = digestOf(user, password);
  if (d == Digest{}) return std::nullopt;
  auto now = clock_();
  util::MutexLock lock(&mu_);
  std::erase_if(entries_, [now](const Entry& e) { return e.expires <= now; });
  std::optional<std::string> found;
  // Every entry is compared, each in constant time, so the time taken says nothing of a match.
  for (const Entry& e : entries_) {
    if (CRYPTO_memcmp(e.digest.data(), d.data(), d.size()) == 0) found = e.account;
  }
  OPENSSL_cleanse(d.data(), d.size());
  return found;
}

void CredentialCache::rememberLocked(const Digest& d, const std::string& account) {
  auto now = clock_();
  std::erase_if(entries_, [&](const Entry& e) {
    return e.expires <= now || CRYPTO_memcmp(e.digest.data(), d.data(), d.size()) == 0;
  });
  if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back({d, account, now + kLifetime});
}

void CredentialCache::Remember(const std::string& user, const std::string& password,
                               const std::string& account) {
  if (key_ == std::array<unsigned char, 32>{}) return;
  Digest d = digestOf(user, password);
  if (d == Digest{}) return;
  util::MutexLock lock(&mu_);
  rememberLocked(d, account);
}

Pending CredentialCache::Await(const std::string& user, const std::string& password, bool claim,
                               std::optional<std::string>* outcome) {
  // The digest names the credentials in the map; without a key every caller checks its own.
  Digest d = digestOf(user, password);
  if (key_ == std::array<unsigned char, 32>{} || d == Digest{}) {
    return claim ? Pending::kClaimed : Pending::kNone;
  }
  util::MutexLock lock(&mu_);
  auto it = running_.find(d);
  if (it == running_.end()) {
    if (claim) running_.emplace(d, std::make_shared<Running>());
    return claim ? Pending::kClaimed : Pending::kNone;
  }
  std::shared_ptr<Running> check = it->second;
  while (!check->done) settled_.Wait(&mu_);
  *outcome = check->account;
  return Pending::kSettled;
}

void CredentialCache::Settle(const std::string& user, const std::string& password,
                             const std::optional<std::string>& account) {
  Digest d = digestOf(user, password);
  util::MutexLock lock(&mu_);
  if (account && key_ != std::array<unsigned char, 32>{} && d != Digest{}) {
    rememberLocked(d, *account);
  }
  auto it = running_.find(d);
  if (it == running_.end()) return;
  it->second->done = true;
  it->second->account = account;
  running_.erase(it);
  settled_.SignalAll();
}

}  // namespace server
