// Credentials that passed PAM lately, so an administrator's later requests need no check and wait
// behind nobody. Only an HMAC-SHA256 of user and password is kept, keyed with random bytes drawn
// once per process, in memory only; each entry lasts a fixed time from its check (not from its
// last use), and a lookup compares every entry in constant time.
//
//   server::CredentialCache& cache = server::CredentialCache::Global();
//   if (std::optional<std::string> account = cache.Find(user, password)) { ... no PAM ... }
//   cache.Remember(user, password, account);   // after PAM accepted them
//
// A changed password still opens the pages until the entry's time is up. Safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/mutex.h"

namespace server {

class CredentialCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // How long a check counts.
  static constexpr std::chrono::minutes kLifetime{10};
  // Entries kept; the oldest goes first. Only right passwords make one, so a handful suffices.
  static constexpr size_t kCapacity = 32;

  explicit CredentialCache(Clock clock = std::chrono::steady_clock::now);

  static CredentialCache& Global();

  // The account PAM settled on for these credentials, while their entry lasts.
  std::optional<std::string> Find(const std::string& user, const std::string& password)
      EXCLUDES(mu_);
  void Remember(const std::string& user, const std::string& password, const std::string& account)
      EXCLUDES(mu_);

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    Digest digest;
    std::string account;
    std::chrono::steady_clock::time_point expires;
  };
  Digest digestOf(const std::string& user, const std::string& password) const;

  const Clock clock_;
  std::array<unsigned char, 32> key_;
  util::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace server
