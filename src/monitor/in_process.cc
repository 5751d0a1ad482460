#include "monitor/in_process.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "monitor/serve.h"
#include "util/log.h"
#include "util/monitor_link.h"

namespace monitor {

void ServeInProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      LOG_FATAL("无法建立与监控进程的通道: {}", util::ErrnoText(errno));
    }
    // The worker's end stays open for the process's life, so this Serve never returns.
    std::thread([fd = pair[0]] {
      Serve(fd, WorkerIdentity{::getpid(), ::getuid(), ::getgid(), false});
    }).detach();
    util::monitor_link::Connect(pair[1]);
  });
}

}  // namespace monitor
