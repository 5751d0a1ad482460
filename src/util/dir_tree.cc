#include "util/dir_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "util/fd.h"
#include "util/files.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/unzip.h"

namespace util {

namespace {

struct Budget {
  size_t entries = kMaxTreeEntries;
};

Status tooBig(const std::string& shown) {
  return Status::Error(Code::kInvalid, shown + ": 目录树过大或过深");
}

// The names in the directory (without "." and ".."), read through a duplicate so dir stays open.
StatusOr<std::vector<std::string>> namesIn(int dir, const std::string& shown, Budget* budget) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (d == nullptr) {
    int err = errno;
    if (dup >= 0) ::close(dup);
    return Status::Error(Code::kIo, PathErrorText("open", shown, err));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  ::rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (budget->entries == 0) return tooBig(shown);
    --budget->entries;
    names.push_back(std::move(name));
  }
  if (errno != 0) return Status::Error(Code::kIo, PathErrorText("read", shown, errno));
  return names;
}

Status removeIn(int parent, const std::string& name, const std::string& shown, int depth,
                Budget* budget) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Status::OK();
  if (errno != EISDIR && errno != EPERM) {
    return Status::Error(Code::kIo, PathErrorText("remove", shown, errno));
  }
  if (depth >= kMaxTreeDepth) return tooBig(shown);
  UniqueFd dir = OpenDirAt(parent, name);
  if (!dir.valid()) return Status::Error(Code::kIo, PathErrorText("open", shown, errno));
  StatusOr<std::vector<std::string>> names = namesIn(dir.get(), shown, budget);
  if (!names.ok()) return names.status();
  for (const std::string& n : *names) {
    if (Status st = removeIn(dir.get(), n, JoinPath(shown, n), depth + 1, budget); !st.ok()) {
      return st;
    }
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Status::Error(Code::kIo, PathErrorText("remove", shown, errno));
  }
  return Status::OK();
}

Status carryIn(int from, int to, const std::string& shown, int depth, Budget* budget) {
  if (depth >= kMaxTreeDepth) return tooBig(shown);
  StatusOr<std::vector<std::string>> names = namesIn(from, shown, budget);
  if (!names.ok()) return names.status();
  for (const std::string& n : *names) {
    const std::string path = JoinPath(shown, n);
    struct stat old;
    if (::fstatat(from, n.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return Status::Error(Code::kIo, PathErrorText("stat", path, errno));
    }
    struct stat staged;
    const bool present = ::fstatat(to, n.c_str(), &staged, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) {
      return Status::Error(Code::kIo, PathErrorText("stat", path, errno));
    }
    if (!S_ISDIR(old.st_mode)) {
      if (!present) {
        // Flags 0: a symbolic link is linked as itself.
        if (::linkat(from, n.c_str(), to, n.c_str(), 0) != 0) {
          return Status::Error(Code::kIo, PathErrorText("link", path, errno));
        }
      } else if (S_ISREG(old.st_mode) && S_ISREG(staged.st_mode)) {
        if (::fchmodat(to, n.c_str(), UnpackedFileBits(old.st_mode & 0777), 0) != 0) {
          return Status::Error(Code::kIo, PathErrorText("chmod", path, errno));
        }
      }
      continue;
    }
    if (present && !S_ISDIR(staged.st_mode)) continue;
    if (!present && ::mkdirat(to, n.c_str(), 0700) != 0) {
      return Status::Error(Code::kIo, PathErrorText("mkdir", path, errno));
    }
    UniqueFd fromDir = OpenDirAt(from, n);
    if (!fromDir.valid()) {
      if (errno == ENOENT) continue;
      return Status::Error(Code::kIo, PathErrorText("open", path, errno));
    }
    UniqueFd toDir = OpenDirAt(to, n);
    if (!toDir.valid()) return Status::Error(Code::kIo, PathErrorText("open", path, errno));
    TakeDirectoryOf(toDir.get(), old);
    if (Status st = carryIn(fromDir.get(), toDir.get(), path, depth + 1, budget); !st.ok()) {
      return st;
    }
  }
  return Status::OK();
}

}  // namespace

StatusOr<std::vector<std::string>> SortedNamesIn(int dir, const std::string& shown) {
  Budget budget;
  StatusOr<std::vector<std::string>> names = namesIn(dir, shown, &budget);
  if (names.ok()) std::sort(names->begin(), names->end());
  return names;
}

Status RemoveTreeAt(int parent, const std::string& name, const std::string& shown) {
  Budget budget;
  return removeIn(parent, name, shown, 0, &budget);
}

void TakeDirectoryOf(int to, const struct stat& from) {
  ::fchmod(to, from.st_mode & 07777);
  struct stat now;
  if (::fstat(to, &now) == 0 && (now.st_uid != from.st_uid || now.st_gid != from.st_gid)) {
    if (::fchown(to, from.st_uid, from.st_gid) != 0) return;
  }
}

Status CarryMissing(int from, int to, const std::string& shown) {
  Budget budget;
  return carryIn(from, to, shown, 0, &budget);
}

}  // namespace util
