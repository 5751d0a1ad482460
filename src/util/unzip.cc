#include "util/unzip.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/files.h"
#include "util/path.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/testing.h"

namespace util {

namespace {

// Made-by systems (high byte of an entry's version-made-by) whose external attributes carry
// permission bits. NTFS is taken as 11, the code the agent has always read it by; archives marked
// 10 (APPNOTE's NTFS) therefore carry no permission bits.
constexpr zip_uint8_t kMadeByMsDos = 0;
constexpr zip_uint8_t kMadeByUnix = 3;
constexpr zip_uint8_t kMadeByNtfs = 11;
constexpr zip_uint8_t kMadeByVfat = 14;
constexpr zip_uint8_t kMadeByMacOs = 19;

constexpr zip_uint32_t kMsDosReadOnly = 0x01;
constexpr zip_uint32_t kMsDosDirectory = 0x10;

// Entries are streamed through this much memory, whatever their size.
constexpr size_t kCopyBufferSize = 32 * 1024;

// An update package holds a few thousand entries; more is a package built to exhaust the disk's
// inodes or the agent's time.
constexpr zip_int64_t kMaxEntries = 100000;

// Unpacked files keep at most these bits: nothing writable by group or others, whatever the
// archive or the umask says.
constexpr mode_t kExecutableMask = 0755;
constexpr mode_t kFileMask = 0644;

std::atomic<bool> g_walk_only{false};
std::atomic<unsigned> g_temp_counter{0};

// The part of target below dest, or nothing when target is not strictly inside dest. Both are
// cleaned paths. The separator after dest is what makes "dest" itself and "dest2/x" fail.
std::optional<std::string> insidePart(const std::string& dest, const std::string& target) {
  if (dest == ".") {
    if (target == "." || target == ".." || target.rfind("../", 0) == 0 || target[0] == '/') {
      return std::nullopt;
    }
    return target;
  }
  std::string prefix = dest == "/" ? dest : dest + "/";
  if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  return target.substr(prefix.size());
}

// Opens the directory rel (relative, cleaned, "" for root itself) below root. A symbolic link on
// the way may be followed only while it stays below root; one that leads out gives EXDEV.
// Returns the descriptor, or -errno.
int openDirBeneath(int root, const std::string& rel) {
  if (rel.empty()) {
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? fd : -errno;
  }
  if (!g_walk_only.load()) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != EPERM) return -errno;
    // Kernels (or sandboxes) without openat2: walk component by component.
  }
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur.valid()) return -errno;
  for (const std::string& comp : SplitAll(rel, '/')) {
    UniqueFd next = OpenDirAt(cur.get(), comp);
    if (!next.valid()) {
      // Without RESOLVE_BENEATH no link can be proven to stay inside.
      return errno == ELOOP ? -EXDEV : -errno;
    }
    cur = std::move(next);
  }
  return cur.release();
}

Status escapeError(const std::string& path) {
  return Status::Error(Code::kInvalid, path + ": a symbolic link on the way leads out");
}

// Opens the directory rel below root (at rootPath), creating the missing ones with mode when
// create is set. Fails with kInvalid when a symbolic link on the way leads out of root; with kIo
// and "mkdir <directory>: <error>" when a missing directory cannot be made; otherwise (it cannot
// be opened as a directory) with kNotFound and "<op> <shown>: <error>", naming the step the
// caller was taking.
StatusOr<UniqueFd> dirBeneath(int root, const std::string& rootPath, const std::string& rel,
                              bool create, mode_t mode, std::string_view op,
                              const std::string& shown) {
  int fd = openDirBeneath(root, rel);
  if (fd >= 0) return UniqueFd(fd);
  if (fd == -EXDEV) return escapeError(JoinPath(rootPath, rel));
  if (!create || fd != -ENOENT) {
    return Status::Error(Code::kNotFound, PathErrorText(op, shown, -fd));
  }
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::string prefix;
  for (const std::string& comp : SplitAll(rel, '/')) {
    prefix = prefix.empty() ? comp : prefix + "/" + comp;
    int next = openDirBeneath(root, prefix);
    bool made = false;
    if (next == -ENOENT) {
      made = ::mkdirat(cur.get(), comp.c_str(), mode) == 0;
      if (!made && errno != EEXIST) {
        return Status::Error(Code::kIo, PathErrorText("mkdir", JoinPath(rootPath, prefix), errno));
      }
      next = openDirBeneath(root, prefix);
    }
    // The bits are set, not left to the umask: the client must be readable by the room's users.
    if (made && next >= 0) ::fchmod(next, mode);
    if (next == -EXDEV) return escapeError(JoinPath(rootPath, prefix));
    if (next < 0) {
      return Status::Error(Code::kIo, PathErrorText("mkdir", JoinPath(rootPath, prefix), -next));
    }
    cur = UniqueFd(next);
  }
  return cur;
}

// Creates a new, empty temporary file beside name in dirfd (mode 0600) and returns its descriptor,
// or -errno. *tempName receives its name.
int createTempBeside(int dirfd, std::string* tempName) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *tempName = fmt::format(".oriq-unzip-{}-{}", ::getpid(), g_temp_counter.fetch_add(1));
    int fd = ::openat(dirfd, tempName->c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd >= 0 ? fd : -errno;
  }
  return -EEXIST;
}

// The bits an unpacked file gets: an existing regular file keeps its own, a new one takes the
// entry's.
mode_t unpackedFileMode(int dirfd, const std::string& name, mode_t entryPerm) {
  struct stat st;
  mode_t perm = entryPerm;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    perm = st.st_mode & 0777;
  }
  return UnpackedFileBits(perm);
}

struct EntryMode {
  mode_t perm = 0;
  bool dir = false;
};

// Permission bits and kind of an entry, by the system that made the archive. Only permission bits
// are kept: no entry becomes a link, device or set-id program.
EntryMode entryMode(zip_t* za, zip_uint64_t index, const std::string& name) {
  EntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case kMadeByUnix:
      case kMadeByMacOs: {
        mode_t unixMode = static_cast<mode_t>(attr >> 16);
        m.dir = S_ISDIR(unixMode);
        m.perm = unixMode & 0777;
        break;
      }
      case kMadeByMsDos:
      case kMadeByNtfs:
      case kMadeByVfat:
        m.dir = (attr & kMsDosDirectory) != 0;
        m.perm = m.dir ? 0777 : 0666;
        if ((attr & kMsDosReadOnly) != 0) m.perm &= ~static_cast<mode_t>(0222);
        break;
      default:
        break;
    }
  }
  if (!name.empty() && name.back() == '/') m.dir = true;
  if (m.dir) m.perm &= kExecutableMask;
  return m;
}

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string openArchiveError(int code) {
  if (code == ZIP_ER_NOZIP) return "zip: not a valid zip file";
  return zipErrorText(code);
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};

}  // namespace

namespace internal {
void SetBeneathWalkOnlyForTesting(bool walk_only) { g_walk_only.store(walk_only); }
}  // namespace internal

mode_t UnpackedFileBits(mode_t perm) {
  return perm & ((perm & 0111) != 0 ? kExecutableMask : kFileMask);
}

Status Unzip(const std::string& src, const std::string& dest) {
  UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return Status::Error(fmt::format("打开ZIP文件失败: {}", PathErrorText("open", src, errno)));
  }
  return UnzipFrom(fd.get(), dest);
}

Status UnzipFrom(int archiveFd, const std::string& dest) {
  // libzip owns the descriptor it is given and reads from where it stands: a duplicate, rewound.
  UniqueFd own(::fcntl(archiveFd, F_DUPFD_CLOEXEC, 0));
  if (!own.valid() || ::lseek(own.get(), 0, SEEK_SET) != 0) {
    return Status::Error(fmt::format("打开ZIP文件失败: {}", ErrnoText(errno)));
  }
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(own.get(), ZIP_RDONLY, &code));
  if (za == nullptr) {
    return Status::Error(fmt::format("打开ZIP文件失败: {}", openArchiveError(code)));
  }
  own.release();

  // A package is judged whole before anything is written, so a refused one leaves the
  // destination as it was.
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count > kMaxEntries) {
    return Status::Error(fmt::format("更新包条目过多: {} 个, 上限 {} 个", count, kMaxEntries));
  }
  uint64_t total = 0;  // uncompressed bytes the package declares, saturating
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t zs;
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &zs) == 0 &&
        (zs.valid & ZIP_STAT_SIZE) != 0) {
      total = zs.size > UINT64_MAX - total ? UINT64_MAX : total + zs.size;
    }
  }
  uint64_t room = 0;
  if (Status st = DiskRoom(dest, &room); !st.ok()) {
    return Status::Error(fmt::format("磁盘空间查询失败: {}", st.message()));
  }
  if (total > room) {
    return Status::Error(
        fmt::format("磁盘空间不足: 解压需要 {} 字节, 须保留 {} 字节空闲, 尚缺 {} 字节", total,
                    DiskReserveBytes(), total - room));
  }

  if (!FilesIsExist(dest)) {
    Status st = MakeDirs(dest, 0755);
    if (!st.ok()) return Status::Error(fmt::format("创建目录失败: {}", st.message()));
  }
  const std::string cleanDest = CleanPath(dest);
  // Everything below is reached through this descriptor, so links on the way are checked against
  // the destination itself. When dest is not a directory each entry reports its own failure.
  UniqueFd root(::open(cleanDest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int rootErr = !root.valid() ? errno : 0;

  std::vector<char> buf(kCopyBufferSize);
  uint64_t written = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    const std::string name = rawName != nullptr ? rawName : "";
    const std::string target = JoinPath(dest, name);
    const std::optional<std::string> rel = insidePart(cleanDest, target);
    if (!rel) return Status::Error(fmt::format("非法文件路径: {}", target));
    const EntryMode mode = entryMode(za.get(), index, name);

    if (mode.dir) {
      if (FilesIsExist(target)) continue;
      if (!root.valid()) {
        return Status::Error(
            fmt::format("创建目录失败: {}", PathErrorText("mkdir", target, rootErr)));
      }
      StatusOr<UniqueFd> d =
          dirBeneath(root.get(), cleanDest, *rel, /*create=*/true, mode.perm, "mkdir", target);
      if (!d.ok()) {
        const Status& st = d.status();
        if (st.code() == Code::kInvalid) {
          return Status::Error(st.code(), fmt::format("非法文件路径: {}", target));
        }
        return Status::Error(st.code(), fmt::format("创建目录失败: {}", st.message()));
      }
      continue;
    }

    const std::string parentRel = DirName(*rel) == "." ? "" : DirName(*rel);
    const std::string base = rel->substr(rel->find_last_of('/') + 1);
    const bool parentMissing = !FilesIsExist(DirName(target));
    if (!root.valid()) {
      const char* step = parentMissing ? "创建目录结构失败" : "创建文件失败";
      return Status::Error(fmt::format(
          "{}: {}", step, PathErrorText(parentMissing ? "mkdir" : "open", target, rootErr)));
    }
    StatusOr<UniqueFd> parent =
        dirBeneath(root.get(), cleanDest, parentRel, parentMissing, 0755, "open", target);
    if (!parent.ok()) {
      const Status& st = parent.status();
      if (st.code() == Code::kInvalid) {
        return Status::Error(st.code(), fmt::format("非法文件路径: {}", target));
      }
      // Only making a missing parent fails with kIo; anything else is the file's own open.
      const char* step = st.code() == Code::kIo ? "创建目录结构失败" : "创建文件失败";
      return Status::Error(st.code(), fmt::format("{}: {}", step, st.message()));
    }
    const int dirfd = parent->get();
    struct stat existing;
    if (::fstatat(dirfd, base.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(existing.st_mode)) {
      return Status::Error(fmt::format("创建文件失败: {}", PathErrorText("open", target, EISDIR)));
    }

    // The entry is written under a temporary name beside its target and renamed over it: a link,
    // hard link or special file at the target is replaced, never written through, and a copy
    // that fails leaves the target as it was.
    std::string tempName;
    int outFd = createTempBeside(dirfd, &tempName);
    if (outFd < 0) {
      return Status::Error(fmt::format("创建文件失败: {}", PathErrorText("open", target, -outFd)));
    }
    UniqueFd out(outFd);
    auto dropTemp = [&] {
      ::close(out.release());
      ::unlinkat(dirfd, tempName.c_str(), 0);
    };

    zip_file_t* zf = zip_fopen_index(za.get(), index, 0);
    if (zf == nullptr) {
      dropTemp();
      return Status::Error(fmt::format("打开压缩文件失败: {}", zip_strerror(za.get())));
    }
    // The CRC and size are checked only by the read after the last byte, so read until the
    // entry reports its end rather than counting bytes.
    std::optional<std::string> copyError;
    while (true) {
      zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
      if (n < 0) {
        copyError = zip_file_strerror(zf);
        break;
      }
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      if (written > total) {  // more than the package declared, and than the disk was judged for
        copyError = fmt::format("{}: 数据超出声明的大小", target);
        break;
      }
      if (int err = WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)));
          err != 0) {
        copyError = PathErrorText("write", target, err);
        break;
      }
    }
    int closeCode = zip_fclose(zf);
    if (!copyError && closeCode != 0) copyError = zipErrorText(closeCode);
    if (copyError) {
      dropTemp();
      return Status::Error(fmt::format("文件解压失败: {}", *copyError));
    }
    ::fchmod(out.get(), unpackedFileMode(dirfd, base, mode.perm));
    ::close(out.release());  // errors of the close are not the copy's
    if (::renameat(dirfd, tempName.c_str(), dirfd, base.c_str()) != 0) {
      int err = errno;
      ::unlinkat(dirfd, tempName.c_str(), 0);
      return Status::Error(fmt::format("创建文件失败: {}", PathErrorText("rename", target, err)));
    }
  }
  return Status::OK();
}

}  // namespace util
