// The worker's system-call filter, loaded into a child of the test: what a parser bug must not
// reach is refused, and what the worker's code needs (threads among it) still works.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "monitor/sandbox.h"

namespace {

// Runs probe in a child under the filter; the child's exit status: probe's result, or 100 when the
// filter could not be loaded.
int underFilter(const std::function<int()>& probe) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !monitor::LoadWorkerFilter()) ::_exit(100);
    ::_exit(probe());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// 0 when the call failed with want, else 1 (it succeeded) or 2 (another error).
int failsWith(long rc, int want) { return rc == -1 ? (errno == want ? 0 : 2) : 1; }

TEST(WorkerFilterTest, RefusesWhatTheWorkerMustNotReach) {
  struct Case {
    const char* what;
    std::function<int()> probe;
  } cases[] = {
      {"ptrace", [] { return failsWith(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr), EPERM); }},
      {"setuid", [] { return failsWith(::syscall(SYS_setuid, ::getuid()), EPERM); }},
      {"setresgid", [] { return failsWith(::syscall(SYS_setresgid, -1, -1, -1), EPERM); }},
      {"unshare", [] { return failsWith(::unshare(CLONE_NEWUSER), EPERM); }},
      {"clone into a namespace",
       [] { return failsWith(::syscall(SYS_clone, CLONE_NEWNET | SIGCHLD, 0, 0, 0, 0), EPERM); }},
      {"mount", [] { return failsWith(::mount("none", "/", "tmpfs", 0, nullptr), EPERM); }},
      {"chroot", [] { return failsWith(::chroot("/"), EPERM); }},
      {"bpf", [] { return failsWith(::syscall(SYS_bpf, 0, nullptr, 0), EPERM); }},
      {"keyctl", [] { return failsWith(::syscall(SYS_keyctl, 0, 0, 0, 0, 0), EPERM); }},
      {"typing into a terminal",
       [] {
         char c = 'x';
         return failsWith(::syscall(SYS_ioctl, 0, TIOCSTI | (1UL << 32), &c), EPERM);
       }},
      {"clone3 (the C library falls back)",
       [] { return failsWith(::syscall(SYS_clone3, nullptr, 0), ENOSYS); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(underFilter(c.probe), 0);
  }
}

TEST(WorkerFilterTest, ThreadsProcessesAndFilesStillWork) {
  EXPECT_EQ(underFilter([] {
              int value = 0;
              std::thread([&] { value = 1; }).join();
              if (value != 1) return 1;
              pid_t child = ::fork();
              if (child == 0) ::_exit(7);
              int status = 0;
              if (child < 0 || ::waitpid(child, &status, 0) != child) return 2;
              if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) return 3;
              int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
              if (fd < 0) return 4;
              ::close(fd);
              // isatty's request, as the logger's outputs are asked.
              if (::isatty(fd) || errno != EBADF) return 5;
              return 0;
            }),
            0);
}

}  // namespace
