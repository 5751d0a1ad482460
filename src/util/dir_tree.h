// Whole directory trees, walked through descriptors and never through a symbolic link: removing
// one, and laying the entries one tree lacks into it from another as hard links. Both walks are
// bounded in entries and depth, so a tree built to exhaust the agent stops them with an error.
//
//   util::Status st = util::RemoveTreeAt(parentFd, "app.staging", "/x/app.staging");
//   util::Status st = util::CarryMissing(oldFd, stagedFd, "/x/app");
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"

namespace util {

// What one walk may visit: far beyond a meeting client's few thousand files.
inline constexpr size_t kMaxTreeEntries = 1000000;
inline constexpr int kMaxTreeDepth = 64;

// The entry names of the open directory dir (without "." and ".."), in byte order, so what a
// walk does does not depend on the file system; at most kMaxTreeEntries. dir stays open.
StatusOr<std::vector<std::string>> SortedNamesIn(int dir, const std::string& shown);

// Removes name in the directory parent: a file or link is unlinked, a directory emptied first.
// A missing name is success. shown names it in errors ("remove /x/y: ...").
Status RemoveTreeAt(int parent, const std::string& name, const std::string& shown);

// Makes `to` hold every entry of `from` as well: an entry `to` lacks is carried over, a
// non-directory as a hard link to the same file (a symbolic link as itself, never followed), a
// directory made anew with from's permission bits and owner and filled the same way. Where both
// hold a directory, to's takes from's bits and owner and is walked into; where both hold a regular
// file, to's takes from's permission bits as an unpacked file keeps them (util/unzip.h). Where
// the kinds differ, to's entry stays. shown names `from` in errors.
Status CarryMissing(int from, int to, const std::string& shown);

// The open directory `to` takes the permission bits and owner of `from`, as an existing directory
// keeps its own when a package is unpacked over it. Best effort: a directory left with our owner
// still holds the whole tree.
void TakeDirectoryOf(int to, const struct stat& from);

}  // namespace util
