#include "main/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "util/error.h"
#include "util/fd.h"
#include "util/location.h"
#include "util/path.h"
#include "util/strings.h"

namespace main_pkg {

namespace {

// The holder writes its id right after it takes the lock; a copy that comes in between finds the
// file still empty and looks again for this long before it says the id is unknown.
constexpr int kHolderLooks = 50;
constexpr std::chrono::milliseconds kHolderLookPause{2};

pid_t readHolder(int fd) {
  for (int look = 0; look < kHolderLooks; ++look) {
    char buf[32];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    long long pid = 0;
    if (n > 0 &&
        util::ParseInt64(util::TrimSpace(std::string_view(buf, static_cast<size_t>(n))), &pid) &&
        pid > 0 && pid <= 0x7fffffff) {
      return static_cast<pid_t>(pid);
    }
    std::this_thread::sleep_for(kHolderLookPause);
  }
  return 0;
}

}  // namespace

InstanceLock LockInstance() {
  InstanceLock lock;
  lock.path = util::JoinPath(util::GetExeUpPath(), kLockFileName);
  // Non-blocking, so that a FIFO put in the file's place cannot hold the start.
  util::UniqueFd fd(
      ::open(lock.path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd.valid()) {
    lock.error = util::PathErrorText("open", lock.path, errno);
    return lock;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    lock.error = "open " + lock.path + ": not a regular file";
    return lock;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      lock.error = util::PathErrorText("flock", lock.path, errno);
      return lock;
    }
    lock.outcome = LockOutcome::kRunning;
    lock.holder = readHolder(fd.get());
    return lock;
  }
  // The id is only what a second copy reports; the lock itself is what keeps it out.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) (void)util::WriteAll(fd.get(), pid);
  lock.outcome = LockOutcome::kHeld;
  (void)fd.release();  // held until the process ends
  return lock;
}

std::string AlreadyRunningText(const InstanceLock& lock) {
  std::string who = lock.holder > 0 ? "进程号：" + std::to_string(lock.holder) : "进程号未知";
  return "服务已在运行," + who + "（锁文件 " + lock.path + "），本次启动退出";
}

}  // namespace main_pkg
