#include "monitor/worker_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/error.h"
#include "util/fd.h"
#include "util/location.h"
#include "util/log.h"
#include "util/path.h"

namespace monitor {

namespace {

// More entries than a log directory of a year holds; a directory stuffed beyond it is not walked
// further.
constexpr int kMaxLogEntries = 4096;

// The files in the root the worker writes in place.
constexpr const char* kRootFiles[] = {"updateurl.txt", "clientuser.txt", "update.zip"};

void tell(const std::string& path, int err) {
  LOG_WARNING("无法把 {} 交给工作进程：{}", path, util::ErrnoText(err));
}

// Changes the owner of what fd is when it is what want says (S_IFDIR or S_IFREG) and a single
// name leads to it (a hard link to a file elsewhere would hand that file over too).
bool handOver(int fd, mode_t want, uid_t uid, gid_t gid, const std::string& path) {
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if ((st.st_mode & S_IFMT) != want) {
    err = want == S_IFDIR ? ENOTDIR : EINVAL;
  } else if (want == S_IFREG && st.st_nlink != 1) {
    err = EMLINK;
  } else if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd, uid, gid) != 0) {
    err = errno;
  }
  if (err != 0) tell(path, err);
  return err == 0;
}

// Opens name in dir without following a link, without waiting on a FIFO and without taking a
// terminal.
util::UniqueFd openEntry(int dir, const char* name, int flags) {
  return util::UniqueFd(
      ::openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
}

}  // namespace

void HandOverLogDirectory(uid_t uid, gid_t gid) {
  std::string logDir = util::GetLocation().GetLogDirectory();
  std::string parentPath = util::DirName(logDir);
  std::string name = logDir.substr(logDir.find_last_of('/') + 1);
  util::UniqueFd parent = util::OpenDirAt(AT_FDCWD, parentPath);
  if (!parent.valid()) return tell(parentPath, errno);
  if (::mkdirat(parent.get(), name.c_str(), 0750) != 0 && errno != EEXIST) {
    return tell(logDir, errno);
  }
  util::UniqueFd dir = util::OpenDirAt(parent.get(), name);
  if (!dir.valid()) return tell(logDir, errno);
  handOver(dir.get(), S_IFDIR, uid, gid, logDir);
  // The walk gets a descriptor of its own: closedir closes it.
  DIR* d = ::fdopendir(::dup(dir.get()));
  if (d == nullptr) return tell(logDir, errno);
  int entries = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (++entries > kMaxLogEntries) break;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    util::UniqueFd file = openEntry(dir.get(), e->d_name, O_RDONLY);
    // Gone since the listing, or a link (ELOOP): nothing to hand over.
    if (!file.valid()) continue;
    handOver(file.get(), S_IFREG, uid, gid, util::JoinPath(logDir, e->d_name));
  }
  ::closedir(d);
}

void HandOverWorkerFiles(uid_t uid, gid_t gid) {
  HandOverLogDirectory(uid, gid);
  std::string rootPath = util::GetExeUpPath();
  util::UniqueFd root = util::OpenDirAt(AT_FDCWD, rootPath);
  if (!root.valid()) return tell(rootPath, errno);
  for (const char* name : kRootFiles) {
    std::string path = util::JoinPath(rootPath, name);
    util::UniqueFd file = openEntry(root.get(), name, O_RDONLY | O_CREAT);
    if (!file.valid()) {
      tell(path, errno);
      continue;
    }
    // Made now, or left by a version that wrote it 0600: the worker reads it back too.
    if (handOver(file.get(), S_IFREG, uid, gid, path)) ::fchmod(file.get(), 0644);
  }
}

}  // namespace monitor
