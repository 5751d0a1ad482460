#include "util/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "util/mutex.h"
#include "util/seams.h"
#include "util/strings.h"

extern char** environ;

namespace util {

namespace {

// Reaps detached children. Runs only while some are alive, so an idle agent has no such thread.
class Reaper {
 public:
  void Add(pid_t pid) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    pids_.push_back(pid);
    if (!running_) {
      running_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.Signal();
  }

 private:
  void loop() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (!pids_.empty()) {
      for (size_t i = 0; i < pids_.size();) {
        pid_t r = ::waitpid(pids_[i], nullptr, WNOHANG);
        if (r == pids_[i] || (r < 0 && errno == ECHILD)) {
          pids_[i] = pids_.back();
          pids_.pop_back();
        } else {
          ++i;
        }
      }
      if (pids_.empty()) break;
      cv_.WaitFor(&mu_, std::chrono::milliseconds(500));
    }
    running_ = false;
  }

  Mutex mu_;
  CondVar cv_;  // signalled when a child is added
  std::vector<pid_t> pids_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;  // a loop() thread is reaping
};

Reaper& getReaper() {
  static Reaper* r = new Reaper;
  return *r;
}

Status spawn(const std::string& program, const std::vector<std::string>& args, pid_t* pid) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  bool search = program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(pid, program.c_str(), &actions, &attr, argv.data(), environ)
                  : posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (search && rc == ENOENT) {
      return Status::Error(
          fmt::format("exec: \"{}\": executable file not found in $PATH", program));
    }
    return Status::Error(PathErrorText("fork/exec", program, rc));
  }
  return Status::OK();
}

// The program's path on the given PATH, as posix_spawnp would find it; empty when none is there.
std::string lookPath(const std::string& program, const std::string& path) {
  for (const std::string& dir : SplitAll(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Closes every descriptor from `from` up, but keep. Async-signal-safe.
void closeFrom(int from, int keep, int limit) {
  if (keep >= from) {
    if (keep > from && ::syscall(SYS_close_range, from, keep - 1, 0) != 0) {
      for (int fd = from; fd < keep; ++fd) ::close(fd);
    }
    from = keep + 1;
  }
  if (::syscall(SYS_close_range, from, ~0U, 0) != 0) {
    for (int fd = from; fd < limit; ++fd) ::close(fd);
  }
}

// Starts the program with the identity's groups and environment, and, when changeIds, its uid
// and gid. posix_spawn cannot change ids, so this forks; everything the child needs is made
// before the fork, and the child makes only async-signal-safe calls (raw system calls for the
// ids: the child has one thread, so no other thread's credentials need to follow). An exec
// failure comes back through a close-on-exec pipe, as posix_spawn reports it.
Status spawnAs(const std::string& program, const std::vector<std::string>& args, const Identity& id,
               bool changeIds, pid_t* pid) {
  bool search = program.find('/') == std::string::npos;
  std::string path = program;
  if (search) {
    // Found where the agent would find it, whatever the program is then given as PATH.
    const char* pathVar = std::getenv("PATH");
    path = lookPath(program, pathVar != nullptr ? pathVar : "/usr/local/bin:/usr/bin:/bin");
    if (path.empty()) {
      return Status::Error(
          fmt::format("exec: \"{}\": executable file not found in $PATH", program));
    }
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : id.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  rlimit rl{};
  int fdLimit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536
                    ? static_cast<int>(rl.rlim_cur)
                    : 65536;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigset_t all, none, old;
  sigfillset(&all);
  sigemptyset(&none);

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Status::Error("pipe: " + ErrnoText(errno));
  // No handler of the agent may run in the child between the fork and the reset below.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t child = ::fork();
  if (child == 0) {
    for (int sig : {SIGPIPE, SIGTERM, SIGINT}) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    closeFrom(3, errPipe[1], fdLimit);
    int err = 0;
    if (::syscall(SYS_setgroups, id.groups.size(), id.groups.data()) != 0 ||
        (changeIds && (::syscall(SYS_setresgid, id.gid, id.gid, id.gid) != 0 ||
                       ::syscall(SYS_setresuid, id.uid, id.uid, id.uid) != 0))) {
      err = errno;
    } else {
      ::execve(path.c_str(), argv.data(), envp.data());
      err = errno;
    }
    ssize_t ignored = ::write(errPipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(errPipe[1]);
  if (child < 0) {
    ::close(errPipe[0]);
    return Status::Error(PathErrorText("fork/exec", program, forkErr));
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Status::Error(PathErrorText("fork/exec", program, err));
  }
  *pid = child;
  return Status::OK();
}

}  // namespace

Status StartDetached(const std::string& program, const std::vector<std::string>& args,
                     const Identity* as) {
  pid_t pid;
  Status st = as != nullptr ? spawnAs(program, args, *as, true, &pid) : spawn(program, args, &pid);
  if (!st.ok()) return st;
  getReaper().Add(pid);
  return Status::OK();
}

Status StartOutliving(const std::string& program, const std::vector<std::string>& args,
                      const std::string& description, const Identity* as) {
  if (SystemdRunning()) {
    // systemd-run moves itself into the new scope and then execs the program, so the child is
    // still the agent's own (and reaped like any other). Without a description the scope would
    // be named after the whole command line, the launch password included.
    std::vector<std::string> scoped = {"--scope", "--collect", "--quiet",
                                       "--description=" + description};
    if (as != nullptr) {
      // systemd-run must talk to the service manager as the agent; it sets the uid and gid
      // itself but keeps the supplementary groups it was started with, so those are the user's.
      scoped.push_back(fmt::format("--uid={}", as->uid));
      scoped.push_back(fmt::format("--gid={}", as->gid));
    }
    scoped.push_back("--");
    scoped.push_back(program);
    scoped.insert(scoped.end(), args.begin(), args.end());
    pid_t pid;
    Status st = as != nullptr ? spawnAs("systemd-run", scoped, *as, false, &pid)
                              : spawn("systemd-run", scoped, &pid);
    if (st.ok()) {
      getReaper().Add(pid);
      return Status::OK();
    }
  }
  return StartDetached(program, args, as);
}

Status RunAndWait(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid;
  Status st = spawn(program, args, &pid);
  if (!st.ok()) return st;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Status::Error("wait: " + ErrnoText(errno));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Status::OK();
    return Status::Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return Status::Error(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
  return Status::Error("exit status unknown");
}

}  // namespace util
