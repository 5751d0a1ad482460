#include "monitor/sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "monitor/worker_process.h"
#include "util/error.h"
#include "util/log.h"
#include "util/monitor_link.h"

namespace monitor {

namespace {

[[noreturn]] void refuse(std::string_view what) {
  util::PlainFatal(std::string("工作进程无法启动：") + std::string(what));
}

int parseFd(const char* text) {
  std::string_view s(text);
  int fd = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), fd);
  if (ec != std::errc() || end != s.data() + s.size() || fd < 3) return -1;
  return fd;
}

// The descriptor is an AF_UNIX SOCK_SEQPACKET socket and the process at its other end is the
// parent: not a descriptor that merely happened to be open under that number.
void checkChannel(int fd) {
  int type = 0, domain = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    refuse(std::string(kWorkerFdVariable) + " 不是 SOCK_SEQPACKET 套接字");
  }
  len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    refuse(std::string(kWorkerFdVariable) + " 不是 AF_UNIX 套接字");
  }
  struct ucred peer {};
  len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != ::getppid()) {
    refuse(std::string(kWorkerFdVariable) + " 的另一端不是父进程");
  }
}

// A monitor that let go of the channel answers nothing more: the worker ends, and a monitor still
// alive starts a fresh one. (A monitor that died has already taken the worker along.)
void endWithTheChannel(int fd) {
  std::thread([fd] {
    struct pollfd p {
      fd, POLLRDHUP, 0
    };
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    util::PlainLog("工作进程与监控进程的通道已关闭，工作进程退出");
    util::ExitProcess(1);
  }).detach();
}

}  // namespace

void EnterWorker(const char* fdText) {
  int fd = parseFd(fdText);
  if (fd < 0) refuse(std::string(kWorkerFdVariable) + " 无效");
  checkChannel(fd);
  // Programs the worker starts inherit neither the channel nor its name.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) refuse("fcntl: " + util::ErrnoText(errno));
  ::unsetenv(kWorkerFdVariable);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    refuse("PR_SET_NO_NEW_PRIVS: " + util::ErrnoText(errno));
  }
  if (!LoadWorkerFilter()) refuse("seccomp");
  util::monitor_link::Connect(fd);
  endWithTheChannel(fd);
}

}  // namespace monitor
