#include "monitor/worker_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/location.h"
#include "util/path.h"
#include "util/seams.h"
#include "util/strings.h"

extern char** environ;

namespace monitor {

namespace {

// The highest capability number the running kernel knows; the header's when it cannot be read.
int lastCapability() {
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int n = -1;
  if (in >> n && n >= 0 && n < 64) return n;
  return CAP_LAST_CAP;
}

// The monitor's environment without any worker variables of its own, and the worker's two.
std::vector<std::string> workerEnvironment(int workerEnd, int restarts) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto named = [&](std::string_view name) {
      return kv.size() > name.size() && kv.substr(0, name.size()) == name && kv[name.size()] == '=';
    };
    if (named(kWorkerFdVariable) || named(kWorkerRestartsVariable)) continue;
    env.emplace_back(kv);
  }
  env.push_back(std::string(kWorkerFdVariable) + "=" + std::to_string(workerEnd));
  env.push_back(std::string(kWorkerRestartsVariable) + "=" + std::to_string(restarts));
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Closes every descriptor from 3 on except keep (and the ones the exec closes by itself).
void closeAllBut(int keep, int exe) {
  unsigned lo = static_cast<unsigned>(keep < exe ? keep : exe);
  unsigned hi = static_cast<unsigned>(keep < exe ? exe : keep);
  if (lo > 3) ::close_range(3, lo - 1, 0);
  if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
  ::close_range(hi + 1, ~0U, 0);
}

// The child between fork and exec: only async-signal-safe calls, and the raw system calls for the
// ids, which change this one thread (the only one the child has) without glibc's broadcast.
[[noreturn]] void becomeWorker(const WorkerAccount& account, pid_t monitor, int workerEnd, int exe,
                               int lastCap, char* const argv[], char* const envp[]) {
  if (account.separated) {
    gid_t groups[1] = {account.gid};
    if (::syscall(SYS_setgroups, 1, groups) != 0) ::_exit(127);
    if (::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0) ::_exit(127);
    for (int cap = 0; cap <= lastCap; ++cap) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) ::_exit(127);
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) ::_exit(127);
    // Nothing inheritable either: with the bounding set empty it could not be raised again, but
    // the worker's status then reads all zero.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(127);
    for (auto& d : data) d.inheritable = 0;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(127);
    if (::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) ::_exit(127);
    // A worker that could become root again must not run.
    if (::syscall(SYS_setresuid, 0, 0, 0) == 0) ::_exit(127);
  }
  // After the ids changed: a change of them clears the setting.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ::_exit(127);
  // The monitor may have died before the setting took hold.
  if (::getppid() != monitor) ::_exit(127);
  if (::fcntl(workerEnd, F_SETFD, 0) != 0) ::_exit(127);
  closeAllBut(workerEnd, exe);
  ::fexecve(exe, argv, envp);
  ::_exit(127);
}

}  // namespace

namespace {

// The first directory from path up to "/" that uid (with its primary group gid) may not search;
// empty when none is. Supplementary groups do not count: the worker has none.
std::string closedOnTheWay(const std::string& path, uid_t uid, gid_t gid) {
  std::string dir = path.empty() ? "." : path;
  for (;;) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      bool searchable = st.st_uid == uid   ? (st.st_mode & S_IXUSR) != 0
                        : st.st_gid == gid ? (st.st_mode & S_IXGRP) != 0
                                           : (st.st_mode & S_IXOTH) != 0;
      if (!searchable) return dir;
    }
    if (dir == "/" || dir == ".") return "";
    std::string parent = util::DirName(dir);
    if (parent == dir) return "";
    dir = parent;
  }
}

}  // namespace

WorkerAccount ChooseWorkerAccount() {
  WorkerAccount a;
  a.uid = ::geteuid();
  a.gid = ::getegid();
  if (a.uid != 0) return a;
  std::string name = util::WorkerUserName();
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_uid == 0) {
    a.why = "系统用户 " + name + " 不存在";
    return a;
  }
  std::string closed = closedOnTheWay(util::GetExeUpPath(), pw.pw_uid, pw.pw_gid);
  if (!closed.empty()) {
    a.why = "系统用户 " + name + " 进不了目录 " + util::EscapeControl(closed);
    return a;
  }
  a.uid = pw.pw_uid;
  a.gid = pw.pw_gid;
  a.separated = true;
  a.name = name;
  return a;
}

util::StatusOr<pid_t> StartWorker(const WorkerAccount& account, int workerEnd, int restarts) {
  // Through a descriptor: the worker's user need not be able to walk the path to the executable.
  util::UniqueFd exe(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!exe.valid()) {
    return util::Status::Error(util::Code::kIo,
                               util::PathErrorText("open", "/proc/self/exe", errno));
  }
  std::string path = util::ExecutableFile();
  if (path.empty()) path = "oriqsteward";
  std::vector<std::string> args = {path};
  std::vector<std::string> env = workerEnvironment(workerEnd, restarts);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  int lastCap = lastCapability();
  pid_t monitor = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return util::Status::Error(util::Code::kIo, "fork: " + util::ErrnoText(errno));
  if (pid == 0) {
    becomeWorker(account, monitor, workerEnd, exe.get(), lastCap, argv.data(), envp.data());
  }
  return pid;
}

}  // namespace monitor
