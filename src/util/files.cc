#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/path.h"
#include "util/seams.h"

namespace util {

bool FilesIsExist(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Status ReadWholeFile(const std::string& path, std::string* out, size_t maxBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Status::Error(PathErrorText("open", path, errno));
  out->clear();
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Error(PathErrorText("read", path, errno));
    }
    if (n == 0) break;
    if (static_cast<size_t>(n) > maxBytes - out->size()) {
      out->clear();
      return Status::Error(PathErrorText("read", path, EFBIG));
    }
    out->append(buf, static_cast<size_t>(n));
  }
  return Status::OK();
}

Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                       PathErrorFormat errorText, FailedStepNames names) {
  auto error = [&](std::string_view op, const std::string& file, int err) {
    const std::string& named = names == FailedStepNames::kStepsFile ? file : path;
    return Status::Error(err == ENOENT ? Code::kNotFound : Code::kIo, errorText(op, named, err));
  };
  if (path.empty()) return error("open", path, ENOENT);
  std::string tmpl = path + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // Close-on-exec: the agent starts other programs, which must not inherit the file.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return error("open", tmpl, errno);
  std::string tmp(name.data());
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return error(op, tmp, err);
  };
  // The umask may have taken bits from mkostemp's 0600 or the mode asked for: set it exactly.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd, content)) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return error("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return error("rename", path, err);
  }
  // Make the rename itself durable; a failure here leaves a good file either way.
  int dir = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return Status::OK();
}

Status MakeDirs(const std::string& path, mode_t mode) {
  std::string clean = CleanPath(path);
  struct stat st;
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return Status::Error(PathErrorText("mkdir", clean, ENOTDIR));
  }
  std::string parent = DirName(clean);
  // "/" and "." are their own parent, which ends the recursion. With only "/a" present, "/a/b/c"
  // makes "/a/b" first.
  if (parent != clean) {
    Status up = MakeDirs(parent, mode);
    if (!up.ok()) return up;
  }
  if (::mkdir(clean.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno, and the message must give mkdir's cause.
    int err = errno;
    if (::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
    return Status::Error(PathErrorText("mkdir", clean, err));
  }
  return Status::OK();
}

Status DiskAvailable(const std::string& path, uint64_t* available) {
  // A destination not created yet lands on the file system of its nearest existing ancestor.
  std::string probe = CleanPath(path);
  struct stat st;
  while (::stat(probe.c_str(), &st) != 0 && DirName(probe) != probe) probe = DirName(probe);
  if (std::optional<uint64_t> imposed = AvailableDiskOverride()) {
    *available = *imposed;
    return Status::OK();
  }
  struct statvfs vfs;
  if (::statvfs(probe.c_str(), &vfs) != 0) {
    return Status::Error(PathErrorText("statvfs", probe, errno));
  }
  *available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return Status::OK();
}

Status DiskRoom(const std::string& path, uint64_t* room) {
  uint64_t available = 0;
  if (Status st = DiskAvailable(path, &available); !st.ok()) return st;
  const uint64_t reserve = DiskReserveBytes();
  *room = available > reserve ? available - reserve : 0;
  return Status::OK();
}

Status NoRoomForPackage(uint64_t bytes) {
  return Status::Error(
      fmt::format("磁盘空间不足: 更新包 {} 字节, 须保留 {} 字节空闲", bytes, DiskReserveBytes()));
}

}  // namespace util
