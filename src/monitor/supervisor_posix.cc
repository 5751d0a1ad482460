#include "monitor/supervisor.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>

#include "monitor/serve.h"
#include "monitor/worker_files.h"
#include "monitor/worker_process.h"
#include "util/fd.h"
#include "util/location.h"
#include "util/log.h"
#include "util/path.h"
#include "util/seams.h"

namespace monitor {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// "退出码 1" or "被信号 SIGKILL 终止"
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("退出码 {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return name ? fmt::format("被信号 SIG{} 终止", name)
                : fmt::format("被信号 {} 终止", WTERMSIG(status));
  }
  return fmt::format("状态 {}", status);
}

// The seconds of a nominal wait as the log line gives them.
std::string secondsText(milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
  return fmt::format("{:.1f}", static_cast<double>(ms.count()) / 1000);
}

int pollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// What wakes the monitor: a stop signal, the worker's end, and (for a separated worker) a change
// of the log directory's name in the root, since only root can make the directory again.
class Waker {
 public:
  explicit Waker(bool watchLogs) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    signals_ = util::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_.valid()) LOG_FATAL("signalfd: {}", util::ErrnoText(errno));
    if (!watchLogs) return;
    std::string logDir = util::GetLocation().GetLogDirectory();
    logName_ = logDir.substr(logDir.find_last_of('/') + 1);
    watch_ = util::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (watch_.valid() &&
        ::inotify_add_watch(watch_.get(), util::DirName(logDir).c_str(),
                            IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR) < 0) {
      watch_ = util::UniqueFd();
    }
  }

  enum class Event { kStop, kWorkerEnded, kTimeout };

  // Waits until deadline for a stop signal or (pidfd >= 0) the worker's end; log directory changes
  // are dealt with on the way (onLogs).
  template <class F>
  Event Wait(int pidfd, Clock::time_point deadline, F onLogs) {
    for (;;) {
      struct pollfd fds[3] = {
          {signals_.get(), POLLIN, 0}, {pidfd, POLLIN, 0}, {watch_.get(), POLLIN, 0}};
      int n = ::poll(fds, 3, pollTimeout(deadline));
      if (n < 0 && errno != EINTR) LOG_FATAL("poll: {}", util::ErrnoText(errno));
      if (n > 0 && (fds[0].revents & POLLIN)) {
        struct signalfd_siginfo si;
        while (::read(signals_.get(), &si, sizeof si) == sizeof si) {
        }
        return Event::kStop;
      }
      if (n > 0 && fds[1].revents != 0) return Event::kWorkerEnded;
      if (n > 0 && fds[2].revents != 0 && logsChanged()) onLogs();
      if (n == 0 && Clock::now() >= deadline) return Event::kTimeout;
    }
  }

 private:
  bool logsChanged() {
    alignas(struct inotify_event) char buf[4096];
    bool ours = false;
    ssize_t len;
    while ((len = ::read(watch_.get(), buf, sizeof buf)) > 0) {
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        if (ev->len > 0 && logName_ == ev->name) ours = true;
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
    return ours;
  }

  util::UniqueFd signals_;
  util::UniqueFd watch_;
  std::string logName_;
};

// One worker: its process, its descriptor for waiting, and the thread serving its channel.
struct Worker {
  pid_t pid = -1;
  util::UniqueFd pidfd;
  util::UniqueFd channel;
  std::thread serve;

  // Reaps the ended process and lets its Serve thread go; the exit status.
  int Finish() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A descendant the worker left holding its end would keep Serve reading: end it here.
    ::shutdown(channel.get(), SHUT_RDWR);
    if (serve.joinable()) serve.join();
    return status;
  }
};

// Starts a worker; false (told in the log) when no worker could be made.
bool startWorker(const WorkerAccount& account, int restarts, Worker* w) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    LOG_ERROR("无法启动工作进程：socketpair: {}", util::ErrnoText(errno));
    return false;
  }
  util::UniqueFd mine(pair[0]);
  util::UniqueFd theirs(pair[1]);
  util::StatusOr<pid_t> pid = StartWorker(account, theirs.get(), restarts);
  if (!pid.ok()) {
    LOG_ERROR("无法启动工作进程：{}", pid.status().message());
    return false;
  }
  w->pid = *pid;
  // By number: the C library's header of it lacks C linkage here.
  w->pidfd = util::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, w->pid, 0)));
  if (!w->pidfd.valid()) LOG_FATAL("pidfd_open: {}", util::ErrnoText(errno));
  w->channel = std::move(mine);
  WorkerIdentity identity{w->pid, account.uid, account.gid, account.separated};
  w->serve = std::thread([fd = w->channel.get(), identity] {
    Serve(fd, identity);
    // A channel that failed for good is let go of: the worker sees it and ends, and a fresh one
    // with a fresh channel takes its place.
    ::shutdown(fd, SHUT_RDWR);
  });
  return true;
}

}  // namespace

milliseconds NextRestartDelay(milliseconds last, bool livedQuietly) {
  if (livedQuietly || last.count() <= 0) return kFirstRestartDelay;
  return std::min(last * 2, kLongestRestartDelay);
}

void Supervise() {
  WorkerAccount account = ChooseWorkerAccount();
  if (::geteuid() == 0 && !account.separated) {
    LOG_WARNING("{}，工作进程以 root 身份运行", account.why);
  }
  Waker waker(account.separated);
  auto handOverLogs = [&account] {
    if (account.separated) HandOverLogDirectory(account.uid, account.gid);
  };
  milliseconds delay{0};
  for (int restarts = 0;; ++restarts) {
    if (account.separated) {
      // First, so a daily file this monitor opens while handing over is the worker's as well.
      util::SetLogFileOwner(account.uid, account.gid);
      HandOverWorkerFiles(account.uid, account.gid);
    }
    Worker w;
    bool started = startWorker(account, restarts, &w);
    Clock::time_point born = Clock::now();
    if (started) {
      if (waker.Wait(w.pidfd.get(), Clock::time_point::max(), handOverLogs) ==
          Waker::Event::kStop) {
        ::kill(w.pid, SIGTERM);
        if (waker.Wait(w.pidfd.get(), Clock::now() + kWorkerStopLimit, handOverLogs) !=
            Waker::Event::kWorkerEnded) {
          ::kill(w.pid, SIGKILL);
        }
        w.Finish();
        return;
      }
    }
    int status = started ? w.Finish() : 0;
    delay = NextRestartDelay(delay, Clock::now() - born >= util::TimerLength(kQuietLife));
    std::string what = started ? fmt::format("进程号 {}，{}", w.pid, exitText(status)) : "未能启动";
    LOG_ERROR("工作进程已退出（{}），{} 秒后重新启动", what, secondsText(delay));
    if (waker.Wait(-1, Clock::now() + util::TimerLength(delay), handOverLogs) ==
        Waker::Event::kStop) {
      return;
    }
    account = ChooseWorkerAccount();
  }
}

}  // namespace monitor
