// One request's credentials for the settings pages: remembered ones at once, others through PAM
// in their turn (util/login_turns.h, the turns going round the local users who ask), and each
// sign-in in the log.
//
//   server::SignInResult r = server::SignIn(c, *cred, config::AppConfig()->AdminGroup);
//   if (r.outcome == server::AdminCheck::kAdmin) { ... r.account changed the settings ... }
//
// A sign-in is a check PAM made: one info line with the account, who asked (the uid owning the
// connection, or the peer's address when none is found) and the result. Requests that remembered
// credentials answer are not sign-ins and log nothing. Wrong ones are at most one line each
// kFailureLineEvery; the next such line counts those left out. Blocks: call it on a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/router.h"
#include "server/admin_auth.h"
#include "util/login_turns.h"
#include "util/mutex.h"

namespace server {

// At most one line per this for wrong credentials (scaled by util::TimerLength in tests).
inline constexpr std::chrono::milliseconds kFailureLineEvery{10000};

struct SignInResult {
  AdminCheck outcome = AdminCheck::kBadCredentials;
  std::string account;  // the account PAM settled on; the name as sent when it refused
};

SignInResult SignIn(const http::Context& c, const BasicCredentials& cred,
                    const std::string& admin_group);

// The turns of the process's sign-ins: a local user's checks wait behind each other, not behind
// another user's.
util::LoginTurns& SignInTurns();

namespace internal {

// At most one line per interval; the ones left out are counted. Safe from any thread.
class LineBudget {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Whether the line at now is written: then the count of lines left out since the one before,
  // otherwise nothing (and this one is counted).
  std::optional<uint64_t> Take(TimePoint now, std::chrono::milliseconds every) EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  std::optional<TimePoint> last_ GUARDED_BY(mu_);
  uint64_t leftOut_ GUARDED_BY(mu_) = 0;
};

}  // namespace internal

}  // namespace server
