/*
 * Turns a uid into the ids, group list and environment that a child process is to run with, and
 * checks the form of account names. AccountFor reads the password entry first, because the group
 * lookup and the environment are both built from it.
 */
#include "util/account.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace util {

namespace {

// Enough for any account database entry seen in practice; a bigger one is not an account the
// agent starts programs for.
constexpr size_t kMaxEntryBytes = 1 << 20;
// Upper bound for the group list, so a reported size cannot drive the allocation without limit.
constexpr int kMaxGroups = 65536;

}  // namespace

StatusOr<Account> AccountFor(uid_t uid,
                             const std::vector<std::pair<std::string, std::string>>& session) {
  passwd pw{};
  passwd* found = nullptr;
  // The string fields of pw point into this buffer, so it must outlive every use of them below.
  std::vector<char> buf(16 << 10);
  int rc;
  // ERANGE means the entry did not fit: the buffer doubles from 16 KiB up to 1 MiB, and if even
  // that is too small the lookup ends as kNotFound.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < kMaxEntryBytes) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0 || found == nullptr) {
    return Status::Error(Code::kNotFound, fmt::format("no account for uid {}", uid));
  }
  Account a;
  a.name = pw.pw_name;
  a.identity.uid = pw.pw_uid;
  a.identity.gid = pw.pw_gid;

  int n = 32;
  std::vector<gid_t> groups;
  while (true) {
    groups.resize(static_cast<size_t>(n));
    int got = n;
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &got) >= 0) {
      groups.resize(static_cast<size_t>(got));
      break;
    }
    // A failed call leaves the needed count in got: with room for 32 and 40 groups, the next round
    // uses 40. A count that did not grow would repeat the same call for ever, so it ends in an
    // error.
    if (got <= n || got > kMaxGroups) {
      return Status::Error(fmt::format("groups of {}: too many", a.name));
    }
    n = got;
  }
  a.identity.groups = std::move(groups);

  const char* path = std::getenv("PATH");
  a.identity.env = {
      std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"),
      std::string("HOME=") + pw.pw_dir, "USER=" + a.name, "LOGNAME=" + a.name};
  for (const auto& [name, value] : session) a.identity.env.push_back(name + "=" + value);
  return a;
}

bool IsPlainAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name[0] == '-' || name[0] == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A "$" passes only as the last byte: "host$" is accepted, "a$b" is not. Bytes outside ASCII
    // fail every range.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.' || (c == '$' && i + 1 == name.size());
    if (!plain) return false;
  }
  return true;
}

}  // namespace util
