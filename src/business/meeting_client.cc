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

}  // namespace business::meeting_client
