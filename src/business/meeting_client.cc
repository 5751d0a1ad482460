#include "business/meeting_client.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "business/app_info.h"
#include "util/files.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/path.h"
#include "util/path_watch.h"
#include "util/proc_scan.h"
#include "util/seams.h"
#include "util/strings.h"

namespace business::meeting_client {

namespace {

constexpr const char* kLinuxProgram = "/usr/bin/oriqwebclient-meeting";
constexpr const char* kLinuxAppDir = "/usr/lib/oriqwebclient-meeting/resources/app";
constexpr const char* kWindowsProgram = "C:/Ombrix/oriqwebclient-meeting/oriqwebclient-meeting.exe";
constexpr const char* kWindowsAppDir = "C:/Ombrix/oriqwebclient-meeting/resources/app";

// Fixed paths, moved under the test prefix when one is set.
std::string fixedPath(const std::string& path) {
  std::string prefix = util::ClientPathPrefix();
  if (prefix.empty()) return path;
  return prefix + (path.front() == '/' ? "" : "/") + path;
}

// The version file as last read: the pages ask for the version often, and the file changes only
// when the client is updated (a new file renamed into place, one rewritten, or the application
// directory exchanged for a staged one: each an event on the way to the file, and each but the
// last a change of what stat reports). A file too big to keep, or one that changed while it was
// read, is read every time.
constexpr off_t kVersionFileCacheLimit = 64 << 10;

struct FileKey {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};

  static FileKey Of(const std::string& path, const struct stat& st) {
    return {path, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileKey& o) const {
    return path == o.path && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct VersionCache {
  util::Mutex mu;
  std::optional<FileKey> key GUARDED_BY(mu);  // unset: nothing kept
  util::Status decoded GUARDED_BY(mu);
  std::string version GUARDED_BY(mu);
  // Armed only for the file whose read is kept, from before that read.
  util::PathWatch watch GUARDED_BY(mu);

  util::StatusOr<std::string> kept() const REQUIRES(mu) {
    if (!decoded.ok()) return decoded;
    return version;
  }
};

VersionCache& versionCache() {
  static VersionCache* cache = new VersionCache;
  return *cache;
}

}  // namespace

util::StatusOr<std::string> DecodeVersion(const std::string& text) {
  AppInfo info;
  util::Status st = util::json::Decode(text, &info);
  if (!st.ok()) return util::Status::Error(util::Code::kInvalid, st.message());
  return info.Version;
}

std::string ClientProgramFor(bool windows) {
  return fixedPath(windows ? kWindowsProgram : kLinuxProgram);
}
std::string AppDirectoryFor(bool windows) {
  return fixedPath(windows ? kWindowsAppDir : kLinuxAppDir);
}
std::string VersionFileFor(bool windows) { return AppDirectoryFor(windows) + "/package.json"; }
std::string VideoPlayerFor(bool windows) {
  return AppDirectoryFor(windows) +
         (windows ? "/OriqVideoPlay/OriqVideoPlay.exe" : "/OriqVideoPlay/OriqVideoPlay");
}

std::string AppDirectory() { return AppDirectoryFor(util::IsWindows()); }
std::string VersionFile() { return VersionFileFor(util::IsWindows()); }

namespace {

// The path as /proc names executables: links resolved, when it exists.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return util::CleanPath(path);
}

}  // namespace

pid_t RunningClientProcess() {
  const bool windows = util::IsWindows();
  const std::string installation = util::DirName(util::DirName(AppDirectoryFor(windows)));
  return util::FindProcessRunning({canonical(ClientProgramFor(windows))},
                                  {canonical(installation) + "/"});
}

util::StatusOr<std::string> InstalledVersion() {
  const std::string file = VersionFile();
  VersionCache& cache = versionCache();
  util::MutexLock lock(&cache.mu);
  // While the way to the file is watched and nothing on it has changed, what was read holds: one
  // read of the watch's event queue instead of a stat of the whole path.
  if (cache.watch.path() == file && cache.watch.Unchanged()) return cache.kept();
  // One stat answers both whether the file is there (as util::FilesIsExist does: only ENOENT
  // means absent) and whether what was kept from the last read is still the file's.
  struct stat st {};
  bool stated = ::stat(file.c_str(), &st) == 0;
  if (!stated && errno == ENOENT) {
    return util::Status::Error(util::Code::kNotFound, "stat " + file + ": not found");
  }
  std::optional<FileKey> key;
  if (stated && S_ISREG(st.st_mode) && st.st_size <= kVersionFileCacheLimit) {
    key = FileKey::Of(file, st);
  }
  // Armed before the read, so a change while it reads is an event already. Where the way cannot
  // be watched (a link on it), the stat's key decides.
  bool watched = key && cache.watch.Arm(file);
  if (!watched && key && cache.key == key) return cache.kept();
  std::string text;
  util::Status read = util::ReadWholeFile(file, &text);
  util::StatusOr<std::string> version =
      read.ok() ? DecodeVersion(text) : util::Status::Error(util::Code::kIo, read.message());
  if (read.ok() && key && static_cast<off_t>(text.size()) == key->size) {
    cache.key = std::move(key);
    cache.decoded = version.ok() ? util::Status::OK() : version.status();
    cache.version = version.ok() ? *version : "";
  } else {
    // Nothing kept from this read: the watch must not vouch for what is kept from another.
    cache.watch.Disarm();
  }
  return version;
}

std::string ConfigDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return util::CleanPath(xdg);
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr ? home : "";
  if (h.empty()) {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
      h = result->pw_dir;
    }
  }
  if (h.empty()) return "";
  return util::JoinPath(h, ".config");
}

namespace {

// The name of uid in the account database, or its number.
std::string accountName(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

// Opens name inside parent (or the absolute path when parent is AT_FDCWD) as a directory without
// following a link there, and checks that uid or root owns it. path names it in errors.
util::Status openOwnedDir(int parent, const std::string& name, const std::string& path, uid_t uid,
                          util::UniqueFd* out) {
  util::UniqueFd fd = util::OpenDirAt(parent, name);
  if (!fd.valid()) {
    int err = errno;
    if (err == ELOOP) return util::Status::Error(util::Code::kRefused, path + " 是符号链接");
    return util::Status::Error(err == ENOENT ? util::Code::kNotFound : util::Code::kIo,
                               util::PathErrorText("open", path, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return util::Status::Error(util::Code::kIo, util::PathErrorText("stat", path, errno));
  }
  if (st.st_uid != uid && st.st_uid != 0) {
    return util::Status::Error(util::Code::kRefused,
                               path + " 属于 " + accountName(st.st_uid) + "，不属于该用户或 root");
  }
  *out = std::move(fd);
  return util::Status::OK();
}

}  // namespace

util::StatusOr<ConfigHome> ConfigHomeOf(const std::string& account) {
  ConfigHome home;
  if (!account.empty()) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return util::Status::Error(util::Code::kNotFound, "没有用户 " + util::EscapeControl(account));
    }
    if (pw.pw_uid != 0) {
      if (pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
        return util::Status::Error(util::Code::kNotFound,
                                   "用户 " + std::string(pw.pw_name) + " 没有主目录");
      }
      home.own = false;
      home.user = pw.pw_name;
      home.uid = pw.pw_uid;
      home.path = util::JoinPath(util::CleanPath(pw.pw_dir), ".config");
      return home;
    }
  }
  home.uid = ::geteuid();
  home.user = accountName(home.uid);
  home.path = ConfigDirectory();
  return home;
}

util::Status OpenConfigDirectory(const ConfigHome& home, util::UniqueFd* out) {
  if (home.own) {
    util::UniqueFd fd(::open(home.path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      return util::Status::Error(errno == ENOENT ? util::Code::kNotFound : util::Code::kIo,
                                 util::PathErrorText("open", home.path, errno));
    }
    *out = std::move(fd);
    return util::Status::OK();
  }
  std::string homeDir = util::DirName(home.path);
  util::UniqueFd dir;
  if (util::Status st = openOwnedDir(AT_FDCWD, homeDir, homeDir, home.uid, &dir); !st.ok()) {
    return st;
  }
  return openOwnedDir(dir.get(), ".config", home.path, home.uid, out);
}

std::string WebLogDirectory(const std::string& dataPath) {
  return util::JoinPath(dataPath, kWebLogs);
}
std::string ConsoleLogDirectory(const std::string& dataPath) {
  return util::JoinPath(dataPath, kConsoleLogs);
}

}  // namespace business::meeting_client
