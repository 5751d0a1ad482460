#include "util/location.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "util/files.h"
#include "util/path.h"
#include "util/seams.h"

namespace util {

Location& GetLocation() {
  // Never deleted, so code running during program exit can still use it.
  static Location* location = new Location();
  return *location;
}

void Location::Init() {
  std::string dir = JoinPath(GetExeUpPath(), "logs");
  {
    MutexLock lock(&mu_);
    logDirectory_ = dir;
  }
  (void)EnsureDirectoryExist(dir);
}

std::string Location::GetLogDirectory() const {
  MutexLock lock(&mu_);
  return logDirectory_;
}

Status Location::EnsureDirectoryExist(const std::string& directory) {
  struct stat st;
  if (::stat(directory.c_str(), &st) == 0 || errno != ENOENT) return Status::OK();
  Status made = MakeDirs(directory, 0777);
  if (!made.ok()) {
    return Status::Error(
        fmt::format("failed to create directory [{}]: {}", directory, made.message()));
  }
  return Status::OK();
}

std::string ExecutableFile() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and truncates silently, so a result that fills the buffer counts
  // as unknown.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  std::string exe(buf.data(), static_cast<size_t>(n));
  // The kernel marks a replaced or removed executable this way; the path is still the one to use.
  const std::string deleted = " (deleted)";
  if (exe.size() > deleted.size() &&
      exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0) {
    exe.resize(exe.size() - deleted.size());
  }
  return exe;
}

std::string GetExePath() {
  std::string root = InstallRootOverride();
  if (!root.empty()) return JoinPath(root, "bin");
  std::string exe = ExecutableFile();
  if (exe.empty()) return ".";
  return DirName(exe);
}

// For the executable "/x/bin/agent", GetExePath gives "/x/bin" and this gives "/x".
std::string GetExeUpPath() {
  std::string root = InstallRootOverride();
  if (!root.empty()) return CleanPath(root);
  // DirName(".") is ".", so an unknown executable path leaves the current directory as the root.
  return DirName(GetExePath());
}

}  // namespace util
