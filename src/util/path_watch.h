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
//   if (watch.Quiet()) return kept;               // one look at the queue's length, nothing read
//   if (watch.Unchanged()) return kept;           // the queue read: only names beside the way
//
// Arm and Disarm run alone; Unchanged runs one at a time, beside any number of Quiet.
#pragma once

#include <atomic>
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
  // True while armed and nothing on the way has changed since; once something has, false until
  // armed again. Reads the event queue, so a later Quiet sees whatever is queued after it.
  bool Unchanged() const;
  // True while armed, no change was seen and nothing is queued: Unchanged without reading the
  // queue, so that an event for a name beside the way (nothing Unchanged counts) is queued, not
  // quiet, until Unchanged has read it.
  bool Quiet() const;
  // The path armed for; empty while disarmed.
  const std::string& path() const { return path_; }
  void Disarm();

 private:
  UniqueFd fd_;
  std::string path_;
  std::unordered_map<int, std::string> below_;  // by watch: the one name in it that matters
  mutable std::atomic<bool> changed_{false};
};

}  // namespace util
