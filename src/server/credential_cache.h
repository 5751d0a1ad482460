// Credentials that passed PAM lately, so an administrator's later requests need no check and wait
// behind nobody. Only an HMAC-SHA256 of user and password is kept, keyed with random bytes drawn
// once per process, in memory only; each entry lasts a fixed time from its check (not from its
// last use), and a lookup compares every entry in constant time.
//
//   server::CredentialCache& cache = server::CredentialCache::Global();
//   if (std::optional<std::string> account = cache.Find(user, password)) { ... no PAM ... }
//   if (cache.Await(user, password, /*claim=*/true, &outcome) == server::Pending::kClaimed) {
//     cache.Settle(user, password, Authenticate(user, password));   // remembered when right
//   }
//
// The same credentials are checked once at a time: a browser that opens several pages at once,
// or a storm of identical guesses, waits for the one check that runs (a fraction of a second) and
// shares its outcome. A changed password still opens the pages until the entry's time is up.
// Safe from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/mutex.h"

namespace server {

enum class Pending {
  kNone,     // no check of these credentials runs; nothing claimed
  kClaimed,  // none ran: the caller checks them now and must Settle them
  kSettled,  // another caller's check ran while this one waited; its outcome is given
};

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

  // Waits while another caller checks these credentials: kSettled, with that check's outcome in
  // *outcome (the account, or nothing for wrong credentials). Otherwise kClaimed when claim is
  // set (the caller's own check starts), kNone when not.
  Pending Await(const std::string& user, const std::string& password, bool claim,
                std::optional<std::string>* outcome) EXCLUDES(mu_);
  // Ends the caller's claimed check with its outcome: a right password is remembered, and those
  // waiting for the check get the outcome.
  void Settle(const std::string& user, const std::string& password,
              const std::optional<std::string>& account) EXCLUDES(mu_);

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Entry {
    Digest digest;
    std::string account;
    std::chrono::steady_clock::time_point expires;
  };
  struct Running {
    bool done = false;
    std::optional<std::string> account;
  };
  Digest digestOf(const std::string& user, const std::string& password) const;
  void rememberLocked(const Digest& d, const std::string& account) REQUIRES(mu_);

  const Clock clock_;
  std::array<unsigned char, 32> key_;
  util::Mutex mu_;
  util::CondVar settled_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);  // oldest first
  std::map<Digest, std::shared_ptr<Running>> running_ GUARDED_BY(mu_);
};

}  // namespace server
