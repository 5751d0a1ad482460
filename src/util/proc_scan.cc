#include "util/proc_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "util/fd.h"

namespace util {

namespace {

// A room PC runs a few hundred processes; the scan stops well beyond that.
constexpr size_t kMaxScanned = 32768;
// A command line is read only as far as its first word can reach.
constexpr size_t kMaxCommandLine = PATH_MAX + 1;

// The executable of the process, as the kernel names it, or its command line's first word.
std::string executableOf(int pidDir) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(pidDir, "exe", buf, sizeof buf);
  if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
    std::string exe(buf, static_cast<size_t>(n));
    // A program whose file was replaced since it started still runs from the old one.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() &&
        exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      exe.resize(exe.size() - kDeleted.size());
    }
    return exe;
  }
  std::string cmdline = ReadBoundedAt(pidDir, "cmdline", kMaxCommandLine);
  std::string first = cmdline.substr(0, cmdline.find('\0'));
  return !first.empty() && first[0] == '/' ? first : std::string();
}

}  // namespace

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

void ForEachProcess(size_t maxProcesses, const std::function<bool(pid_t pid, int pidDir)>& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (proc == nullptr) return;
  size_t seen = 0;
  while (dirent* e = ::readdir(proc.get())) {
    if (!AllDigits(e->d_name)) continue;
    if (++seen > maxProcesses) return;
    UniqueFd pidDir(::openat(::dirfd(proc.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pidDir.valid()) continue;  // ended meanwhile
    if (visit(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)), pidDir.get())) return;
  }
}

std::string ReadBoundedAt(int dirfd, const char* name, size_t limit) {
  std::string out;
  UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return out;
  out.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

pid_t FindProcessRunning(const std::vector<std::string>& files,
                         const std::vector<std::string>& dirs) {
  pid_t found = 0;
  ForEachProcess(kMaxScanned, [&](pid_t pid, int pidDir) {
    const std::string exe = executableOf(pidDir);
    if (exe.empty()) return false;
    for (const std::string& f : files) {
      if (exe == f) found = pid;
    }
    for (const std::string& d : dirs) {
      if (exe.size() > d.size() && exe.compare(0, d.size(), d) == 0) found = pid;
    }
    return found != 0;
  });
  return found;
}

}  // namespace util
