#include "server/sign_in.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "http/worker_pool.h"
#include "monitor/check_admin.h"
#include "server/credential_cache.h"
#include "util/account.h"
#include "util/log.h"
#include "util/monitor_link.h"
#include "util/peer_owner.h"
#include "util/seams.h"
#include "util/strings.h"

namespace server {

namespace {

// Whose turn a check takes: the local user who owns the connection, whatever 127.x address it
// comes from; a peer whose owner cannot be found counts by its address.
std::string localUserOf(const http::Context& c) {
  util::StatusOr<uid_t> uid =
      util::FindPeerUid(c.PeerIP(), c.PeerPort(), c.LocalIP(), c.LocalPort());
  if (uid.ok()) return fmt::format("uid {}", *uid);
  return c.PeerIP();
}

void logSignIn(const std::string& account, const std::string& who, std::string_view result,
               std::string_view more = {}) {
  LOG_INFO("设置页登录,账号:{},来自:{},结果:{}{}", util::LogValue(account), util::LogValue(who),
           result, more);
}

// A guessing storm must not fill the log: the first wrong sign-in is logged, then at most one
// line each kFailureLineEvery, which says how many were left out since the line before.
void logFailure(const std::string& account, const std::string& who, std::string_view result) {
  static auto* budget = new internal::LineBudget;
  std::optional<uint64_t> leftOut =
      budget->Take(std::chrono::steady_clock::now(), util::TimerLength(kFailureLineEvery));
  if (!leftOut) return;
  logSignIn(
      account, who, result,
      *leftOut == 0 ? std::string() : fmt::format("（此前另有{}次登录失败未逐条记录）", *leftOut));
}

AdminCheck inGroup(const std::string& account, const std::string& admin_group) {
  return util::IsAdministratorAccount(account, admin_group) ? AdminCheck::kAdmin
                                                            : AdminCheck::kNotInGroup;
}

// The check of credentials no one remembers: the monitor's, where PAM runs and the administrators'
// group is the one config.json names. A process without a monitor checks them itself, as the
// monitor would. kRefused: too many checks wait their turn in the monitor.
util::StatusOr<monitor::AdminVerdict> askMonitor(const BasicCredentials& cred) {
  namespace link = util::monitor_link;
  if (!link::Connected()) return monitor::CheckCredentials(cred.user, cred.password);
  link::Request request{link::Verb::kCheckAdmin, {cred.user, cred.password}};
  link::Reply reply;
  util::Status st = link::Call(request, &reply);
  explicit_bzero(request.fields[1].data(), request.fields[1].size());
  if (!st.ok()) return st;
  if (reply.code != util::Code::kOk) return util::Status::Error(reply.code, reply.message);
  if (reply.fields.size() != 2) {
    return util::Status::Error(util::Code::kInvalid, "the monitor's answer has no verdict");
  }
  const std::string& word = reply.fields[0];
  AdminCheck outcome = word == "admin"          ? AdminCheck::kAdmin
                       : word == "not-in-group" ? AdminCheck::kNotInGroup
                                                : AdminCheck::kBadCredentials;
  return monitor::AdminVerdict{outcome, reply.fields[1]};
}

}  // namespace

util::LoginTurns& SignInTurns() {
  // A check waiting its turn does not hold its worker's place.
  static auto* turns = new util::LoginTurns(util::LoginTurnLimits(), [] {
    return std::make_shared<http::internal::WorkerPool::WaitingScope>();
  });
  return *turns;
}

namespace internal {

std::optional<uint64_t> LineBudget::Take(TimePoint now, std::chrono::milliseconds every) {
  util::MutexLock lock(&mu_);
  if (last_ && now - *last_ < every) {
    ++leftOut_;
    return std::nullopt;
  }
  last_ = now;
  uint64_t left = leftOut_;
  leftOut_ = 0;
  return left;
}

}  // namespace internal

SignInResult SignIn(const http::Context& c, const BasicCredentials& cred,
                    const std::string& admin_group) {
  // Group membership is asked on every request (the account files, no PAM), so a change of
  // admingroup or of the group applies at once even to remembered credentials.
  CredentialCache& cache = CredentialCache::Global();
  auto answer = [&](const std::optional<std::string>& account) -> SignInResult {
    if (!account) return {AdminCheck::kBadCredentials, cred.user};
    return {inGroup(*account, admin_group), *account};
  };
  if (std::optional<std::string> account = cache.Find(cred.user, cred.password)) {
    return answer(account);
  }
  // A check of the same credentials that runs now answers this request too.
  std::optional<std::string> shared;
  if (cache.Await(cred.user, cred.password, false, &shared) == Pending::kSettled) {
    return answer(shared);
  }
  std::string who = localUserOf(c);
  util::LoginTurns& turns = SignInTurns();
  if (!turns.Take(who)) {
    logFailure(cred.user, who, "检查排队已满，未检查");
    return {AdminCheck::kBadCredentials, cred.user};
  }
  // While this one waited its turn, another check of them may have run: its turn goes back.
  std::optional<std::string> account = cache.Find(cred.user, cred.password);
  if (account || cache.Await(cred.user, cred.password, true, &account) == Pending::kSettled) {
    turns.Passed();
    return answer(account);
  }
  util::StatusOr<monitor::AdminVerdict> checked = askMonitor(cred);
  if (checked.ok() && checked->outcome != AdminCheck::kBadCredentials) account = checked->account;
  cache.Settle(cred.user, cred.password, account);
  if (!checked.ok()) {
    logFailure(
        cred.user, who,
        checked.status().code() == util::Code::kRefused ? "检查排队已满，未检查" : "无法检查");
    return answer(account);
  }
  if (!account) {
    logFailure(cred.user, who, "账号或密码错误");
    return answer(account);
  }
  turns.Passed();
  SignInResult result{checked->outcome, *account};
  logSignIn(*account, who, result.outcome == AdminCheck::kAdmin ? "成功" : "不是管理员");
  return result;
}

}  // namespace server
