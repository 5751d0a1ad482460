#include "util/process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/seams.h"

extern char** environ;

namespace util {

namespace {

// Reaps detached children. Runs only while some are alive, so an idle agent has no such thread.
class Reaper {
 public:
  void Add(pid_t pid) {
    std::lock_guard<std::mutex> lock(mu_);
    pids_.push_back(pid);
    if (!running_) {
      running_ = true;
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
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
      cv_.wait_for(lock, std::chrono::milliseconds(500));
    }
    running_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<pid_t> pids_;
  bool running_ = false;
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

}  // namespace

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  pid_t pid;
  Status st = spawn(program, args, &pid);
  if (!st.ok()) return st;
  getReaper().Add(pid);
  return Status::OK();
}

Status StartOutliving(const std::string& program, const std::vector<std::string>& args) {
  if (SystemdRunning()) {
    // systemd-run moves itself into the new scope and then execs the program, so the child is
    // still the agent's own (and reaped like any other).
    std::vector<std::string> scoped = {"--scope", "--collect", "--quiet", "--", program};
    scoped.insert(scoped.end(), args.begin(), args.end());
    if (StartDetached("systemd-run", scoped).ok()) return Status::OK();
  }
  return StartDetached(program, args);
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
