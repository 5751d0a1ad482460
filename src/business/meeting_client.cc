#include "business/meeting_client.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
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

// One read of the file, with the watch armed before it: while the watch is quiet, the read holds.
// Nothing of it changes once published but what its watch has read of its queue (under the lock),
// so any thread may answer from it without the lock.
struct WatchedRead {
  std::string file;
  util::PathWatch watch;
  util::StatusOr<std::string> version = std::string();
};

struct VersionCache {
  util::Mutex mu;  // one look at the file system at a time
  std::shared_ptr<const WatchedRead> watched GUARDED_BY(mu);  // unset: no watch vouches for a read
  // Counted up, under the lock, before watched is replaced or its queue read: a thread's own copy
  // of watched holds only while the count is what it was when the copy was taken. A plain load on
  // every question, where sharing the pointer itself would have the threads take turns writing it.
  std::atomic<uint64_t> generation{1};
  // The last read, by what stat says of the file: for a way that cannot be watched.
  std::optional<FileKey> key GUARDED_BY(mu);  // unset: nothing kept
  util::Status decoded GUARDED_BY(mu);
  std::string version GUARDED_BY(mu);

  util::StatusOr<std::string> kept() const REQUIRES(mu) {
    if (!decoded.ok()) return decoded;
    return version;
  }
};

// A thread's copy of the published read. It keeps that read (and its watch's descriptor) alive
// until the thread asks again after a change, or ends.
struct ThreadCopy {
  uint64_t generation = 0;
  std::shared_ptr<const WatchedRead> read;

  // The read a quiet watch on file vouches for, if any.
  const WatchedRead* vouched(const std::string& file, const std::atomic<uint64_t>& current) const {
    const uint64_t g = current.load();
    if (g != generation || read == nullptr || read->file != file || !read->watch.Quiet()) {
      return nullptr;
    }
    // Loaded again after the look at the queue: the thread that reads the queue counts up first,
    // so a queue found empty because it was just read is a count that moved.
    return current.load() == g ? read.get() : nullptr;
  }
};

thread_local ThreadCopy t_copy;

// The version file's path as this thread last worked it out: it moves only with the overrides.
const std::string& versionFile() {
  thread_local uint64_t built = 0;
  thread_local std::string file;
  if (const uint64_t g = util::OverridesGeneration(); g != built) {
    file = VersionFile();
    built = g;
  }
  return file;
}

VersionCache& versionCache() {
  static VersionCache* cache = new VersionCache;
  return *cache;
}

}  // namespace

util::StatusOr<std::string> InstalledVersion() {
  const std::string& file = versionFile();
  VersionCache& cache = versionCache();
  ThreadCopy& mine = t_copy;
  // While the way to the file is watched and nothing on it has changed, what was read holds: one
  // look at the watch's event queue instead of a stat of the whole path, and no lock, so the
  // listeners' threads do not queue behind one another.
  if (const WatchedRead* w = mine.vouched(file, cache.generation)) return w->version;
  util::MutexLock lock(&cache.mu);
  mine = ThreadCopy{cache.generation.load(), cache.watched};
  // Only the thread holding the lock reads a queue, so here a quiet watch needs no second look.
  if (const WatchedRead* w = mine.read.get(); w != nullptr && w->file == file && w->watch.Quiet()) {
    return w->version;
  }
  // Something is queued on the watch: events for names beside the way leave the read standing.
  ++cache.generation;
  mine = ThreadCopy{};
  if (std::shared_ptr<const WatchedRead> last = std::move(cache.watched);
      last != nullptr && last->file == file && last->watch.Unchanged()) {
    cache.watched = last;
    mine = ThreadCopy{cache.generation.load(), std::move(last)};
    return mine.read->version;
  }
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
  auto fresh = std::make_shared<WatchedRead>();
  bool watched = key && fresh->watch.Arm(file);
  if (!watched && key && cache.key == key) return cache.kept();
  std::string text;
  util::Status read = util::ReadWholeFile(file, &text);
  util::StatusOr<std::string> version =
      read.ok() ? DecodeVersion(text) : util::Status::Error(util::Code::kIo, read.message());
  if (read.ok() && key && static_cast<off_t>(text.size()) == key->size) {
    cache.key = std::move(key);
    cache.decoded = version.ok() ? util::Status::OK() : version.status();
    cache.version = version.ok() ? *version : "";
    if (watched) {
      fresh->file = file;
      fresh->version = version;
      ++cache.generation;
      cache.watched = std::move(fresh);
      mine = ThreadCopy{cache.generation.load(), cache.watched};
    }
  }
  return version;
}

}  // namespace business::meeting_client
