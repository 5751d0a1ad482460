#include "monitor/in_process.h"

#include <fcntl.h>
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
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
      LOG_FATAL("无法建立与监控进程的通道: {}", util::ErrnoText(errno));
    }
    // The worker's end stays open for the process's life, so this Serve never returns. The
    // caller goes on only once the thread waits for records: a test that forks at once (into a
    // network namespace, say) must not copy the allocator's lock held by a thread mid-start.
    std::thread([fd = pair[0], signal = started[1]] {
      // Closing the pipe's end is the signal: the caller's read sees its end.
      Serve(fd, WorkerIdentity{::getpid(), ::getuid(), ::getgid(), false},
            [signal] { ::close(signal); });
    }).detach();
    char c;
    while (::read(started[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    util::monitor_link::Connect(pair[1]);
  });
}

}  // namespace monitor
