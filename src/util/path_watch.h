// Whether anything on the way to a file may have changed since the way was armed, known without
// asking the file system for the path again: inotify, one watch per directory on the way, each
// filtered by the one name below it that matters. What counts as a change: the file written,
// replaced, removed or given other attributes, and any directory on the way created, removed,
// renamed, exchanged over (renameat2 RENAME_EXCHANGE) or given other attributes; so is an
// overflowed event queue. A mount over a directory on the way is not seen.
//
//   util::PathWatch watch;
//   if (watch.Arm(path)) text = read(path);     // armed before the read: a change during it counts
//   ...
//   if (watch.Unchanged()) return kept;           // one read of the event queue, nothing else
//
// Not thread-safe: the caller serialises every call.
#pragma once

#include <string>
#include <unordered_map>

#include "util/fd.h"

namespace util {

class PathWatch {
 public:
  PathWatch() = default;
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  // Watches the way to path, an absolute path with no symbolic link on it and a regular file at
  // its end. False, with nothing armed, when it cannot (a link or something else in the way, no
  // inotify to be had): the caller then asks the file system itself. Drops an earlier arming.
  bool Arm(const std::string& path);
  // True while armed and nothing on the way has changed since; once something has, false and
  // disarmed until armed again.
  bool Unchanged();
  // The path armed for; empty while disarmed.
  const std::string& path() const { return path_; }
  void Disarm();

 private:
  UniqueFd fd_;
  std::string path_;
  std::unordered_map<int, std::string> below_;  // by watch: the one name in it that matters
};

}  // namespace util
