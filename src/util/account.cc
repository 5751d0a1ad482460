#include "util/account.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace util {

namespace {

// Enough for any account database entry seen in practice; a bigger one is not an account the
// agent starts programs for.
constexpr size_t kMaxEntryBytes = 1 << 20;
// Upper bound for the group list, so a reported size cannot drive the allocation without limit.
constexpr int kMaxGroups = 65536;

// Buffers for the reentrant account look-ups, grown while the system asks for more.
template <class Record, class Lookup>
bool lookUp(Lookup lookup, Record* record, std::vector<char>* buf) {
  buf->resize(4096);
  for (;;) {
    Record* found = nullptr;
    int err = lookup(record, buf->data(), buf->size(), &found);
    if (err == ERANGE && buf->size() < kMaxEntryBytes) {
      buf->resize(buf->size() * 4);
      continue;
    }
    return err == 0 && found != nullptr;
  }
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    auto ch = static_cast<unsigned char>(c);
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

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

bool CredentialsInBounds(std::string_view user, std::string_view password) {
  return !user.empty() && user.size() <= kMaxUserBytes && password.size() <= kMaxPasswordBytes &&
         !hasControl(user) && !hasControl(password);
}

bool IsAdministratorAccount(const std::string& user, const std::string& admin_group) {
  passwd pw{};
  std::vector<char> pwBuf;
  auto byName = [&user](passwd* r, char* b, size_t n, passwd** f) {
    return ::getpwnam_r(user.c_str(), r, b, n, f);
  };
  if (!lookUp(byName, &pw, &pwBuf)) return false;
  if (pw.pw_uid == 0) return true;
  if (admin_group.empty()) return false;

  group gr{};
  std::vector<char> grBuf;
  auto groupByName = [&admin_group](group* r, char* b, size_t n, group** f) {
    return ::getgrnam_r(admin_group.c_str(), r, b, n, f);
  };
  if (!lookUp(groupByName, &gr, &grBuf)) return false;

  std::vector<gid_t> groups(32);
  for (int tries = 0; tries < 8; ++tries) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      for (gid_t g : groups) {
        if (g == gr.gr_gid) return true;
      }
      return false;
    }
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n)
                                                         : groups.size() * 2);
  }
  return false;
}

}  // namespace util
