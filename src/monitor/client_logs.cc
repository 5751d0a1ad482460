#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "monitor/client_user.h"
#include "monitor/handlers.h"
#include "util/account.h"
#include "util/dir_tree.h"
#include "util/meeting_client_paths.h"
#include "util/path.h"
#include "util/strings.h"

namespace monitor {

namespace {

namespace mc = util::meeting_client;

// Whose logs, and as whom: the user the monitor last started the client for, never one the
// worker names. None remembered, or root, gives the agent's own, as the single process has it.
struct LogOwner {
  mc::ConfigHome home;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

util::StatusOr<LogOwner> logOwner() {
  std::optional<ClientUser> user = LastClientUser();
  if (!user || user->uid == 0) {
    util::StatusOr<mc::ConfigHome> own = mc::ConfigHomeOf("");
    if (!own.ok()) return own.status();
    return LogOwner{*own, ::getegid(), {}};
  }
  util::StatusOr<util::Account> account = util::AccountFor(user->uid, {});
  if (!account.ok()) return account.status();
  util::StatusOr<mc::ConfigHome> home = mc::ConfigHomeOf(account->name);
  if (!home.ok()) return home.status();
  // The name now belongs to another account than the one the client was started for.
  if (home->uid != user->uid) {
    return util::Status::Error(util::Code::kRefused, "用户 " + util::EscapeControl(account->name) +
                                                         " 已不是启动客户端的用户");
  }
  return LogOwner{*home, account->identity.gid, account->identity.groups};
}

// setgroups for the calling thread alone: the system call itself changes only the caller's
// credentials (the C library's wrapper would change every thread's).
bool setThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// The handler thread's file-system identity for the life of the object: the kernel checks every
// open and unlink below against the user's ids and groups, as a process of the user's would have
// them, while the monitor's other threads keep theirs. Only a root monitor switches; one that is
// not root acts with its own rights, which are no more than the user's.
class FsIdentity {
 public:
  FsIdentity(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    if (::geteuid() != 0 || uid == 0) {
      ok_ = true;
      return;
    }
    int n = ::getgroups(0, nullptr);
    saved_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n < 0 || ::getgroups(n, saved_.data()) != n) return;
    switched_ = true;
    // The groups first: once the file-system uid is the user's, the thread may no longer.
    bool grouped = setThreadGroups(groups);
    ::setfsgid(gid);
    ::setfsuid(uid);
    // setfsuid reports the id before the call, never a failure: asking again says what holds.
    ok_ = grouped && static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
          static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
  }
  ~FsIdentity() {
    if (!switched_) return;
    ::setfsuid(0);
    ::setfsgid(0);
    (void)setThreadGroups(saved_);
  }
  FsIdentity(const FsIdentity&) = delete;
  FsIdentity& operator=(const FsIdentity&) = delete;
  bool ok() const { return ok_; }

 private:
  std::vector<gid_t> saved_;
  bool switched_ = false;
  bool ok_ = false;
};

// One failed step, as the reply carries it: the step's name, its errno and the path it was on, so
// the worker can say what it always said.
void fail(Reply* reply, const char* step, int err, const std::string& path) {
  reply->code = err == ENOENT                                   ? util::Code::kNotFound
                : err == EPERM || err == EACCES || err == ELOOP ? util::Code::kRefused
                                                                : util::Code::kIo;
  reply->message = util::PathErrorText(step, path, err);
  reply->fields = {step, std::to_string(err), path};
}

void refuse(Reply* reply, const std::string& why) {
  reply->code = util::Code::kRefused;
  reply->message = why;
}

// Steps from the open directory dir into each directory of rel (components joined by "/"), each
// judged first and then opened without following a link, as the clean-up always stepped.
bool stepInto(util::UniqueFd* dir, std::string* path, const std::string& rel, Reply* reply) {
  if (rel.empty()) return true;
  for (const std::string& comp : util::SplitAll(rel, '/')) {
    *path = util::JoinPath(*path, comp);
    struct stat st;
    if (::fstatat(dir->get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      fail(reply, "lstat", errno, *path);
      return false;
    }
    util::UniqueFd next = util::OpenDirAt(dir->get(), comp);
    if (!next.valid()) {
      fail(reply, "open", errno, *path);
      return false;
    }
    *dir = std::move(next);
  }
  return true;
}

char kindOf(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  return 'o';
}

// Each entry "<kind> <modification time in ns> <name>", kind f (regular file), d (directory),
// l (link) or o (anything else), the entries joined by NUL (which no name holds) in one field.
void list(int dir, const std::string& path, Reply* reply) {
  util::StatusOr<std::vector<std::string>> names = util::SortedNamesIn(dir, path);
  if (!names.ok()) {
    reply->code = names.status().code();
    reply->message = names.status().message();
    return;
  }
  std::string entries;
  for (const std::string& name : *names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    std::string entry = std::string(1, kindOf(st.st_mode)) + " " + std::to_string(ns) + " " + name;
    // Room for the record's own framing beside the entries.
    if (entries.size() + entry.size() + 1 + path.size() + 256 >
        util::monitor_link::kMaxRecordBytes) {
      reply->code = util::Code::kInvalid;
      reply->message = path + ": 目录条目过多";
      return;
    }
    if (!entries.empty()) entries += '\0';
    entries += entry;
  }
  reply->code = util::Code::kOk;
  reply->fields = {path, std::move(entries)};
}

// The regular file name in dir, opened for reading without following a link; anything else there
// is judged and refused unopened, so no open can wait on it.
void openLog(int dir, const std::string& name, const std::string& path, Reply* reply) {
  struct stat first;
  if (::fstatat(dir, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(reply, "lstat", errno, path);
  }
  if (!S_ISREG(first.st_mode)) return refuse(reply, path + ": 不是普通文件");
  util::UniqueFd fd(
      ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(reply, "open", errno, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(reply, "stat", errno, path);
  if (!S_ISREG(st.st_mode)) return refuse(reply, path + ": 不是普通文件");
  ::fcntl(fd.get(), F_SETFL, 0);
  reply->code = util::Code::kOk;
  reply->fd = std::move(fd);
}

// Removes the regular file name in dir: a link, a directory or anything else stays.
void removeLog(int dir, const std::string& name, const std::string& path, Reply* reply) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(reply, "lstat", errno, path);
  }
  if (!S_ISREG(st.st_mode)) return refuse(reply, path + ": 不是普通文件");
  // Whatever has the name now is only unlinked, never followed; a directory put there meanwhile
  // is refused (EISDIR).
  if (::unlinkat(dir, name.c_str(), 0) != 0) return fail(reply, "remove", errno, path);
  reply->code = util::Code::kOk;
}

}  // namespace

void HandleClientLogs(const WorkerIdentity&, const ClientLogs& r, Reply* reply) {
  if (!IsLogName(r.name, r.operation == LogOperation::kList)) {
    return refuse(reply, "不是日志目录中的文件名: " + util::LogValue(r.name));
  }
  util::StatusOr<LogOwner> owner = logOwner();
  if (!owner.ok()) {
    reply->code = owner.status().code();
    reply->message = owner.status().message();
    return;
  }
  const mc::ConfigHome& home = owner->home;
  if (home.path.empty()) return fail(reply, "open", ENOENT, "");
  FsIdentity as(home.uid, owner->gid, owner->groups);
  if (!as.ok()) return refuse(reply, "无法以用户 " + home.user + " 的身份访问其文件");

  // The configuration directory's own refusal (a link, someone else's) is said in its own words.
  util::UniqueFd configDir;
  if (util::Status st = mc::OpenConfigDirectory(home, &configDir);
      st.code() == util::Code::kRefused) {
    refuse(reply, st.message());
    reply->fields = {"config", "0", home.path};
    return;
  }
  const std::string logs = r.directory == LogDirectory::kWeb ? mc::kWebLogs : mc::kConsoleLogs;
  const size_t slash = logs.rfind('/');
  util::UniqueFd dir;
  std::string path;
  if (int err = mc::OpenClientDirectory(home, logs.substr(0, slash), &dir, &path); err != 0) {
    return fail(reply, "open", err, path);
  }
  if (r.operation == LogOperation::kList) {
    if (!stepInto(&dir, &path, logs.substr(slash + 1) + (r.name.empty() ? "" : "/" + r.name),
                  reply)) {
      return;
    }
    return list(dir.get(), path, reply);
  }
  const size_t last = r.name.rfind('/');
  const std::string name = last == std::string::npos ? r.name : r.name.substr(last + 1);
  // Appended rather than "/" + a temporary: GCC 12 at -O3 cannot bound the moved length there (a
  // -Wrestrict warning for a copy that never runs).
  std::string within;
  if (last != std::string::npos) within.append("/").append(r.name, 0, last);
  if (!stepInto(&dir, &path, logs.substr(slash + 1) + within, reply)) return;
  if (r.operation == LogOperation::kOpen) {
    return openLog(dir.get(), name, util::JoinPath(path, name), reply);
  }
  return removeLog(dir.get(), name, util::JoinPath(path, name), reply);
}

}  // namespace monitor
