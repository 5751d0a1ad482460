// The agent's few file operations: an existence test, a whole-file read and an all-or-nothing
// write, "mkdir -p" and the room left on a file system. The text files with a console line on
// failure are util/text_file.h; the ZIP extraction of an update is in util/unzip.h.
//
//   if (!util::FilesIsExist(path)) return;
//   util::Status st = util::MakeDirs(dir, 0755);  // "mkdir /x/y: permission denied"
//
// Errors of these helpers read like "open /x/y: no such file or directory" (operation, path,
// system error text in lower case; util/error.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"
// The shutdown command's handler has always found the power-off here.

namespace util {

// False only when the path does not exist (symbolic links are followed, so a dangling link does
// not exist). Any other failed query, such as access denied or a component that is not a
// directory, counts as existing.
bool FilesIsExist(const std::string& path);

// Reads the whole file into *out. O_NONBLOCK is used so a FIFO put in the file's place cannot
// hang the caller. Errors read like "open /x: no such file or directory"; a file of more than
// maxBytes is "read /x: file too large".
Status ReadWholeFile(const std::string& path, std::string* out, size_t maxBytes = SIZE_MAX);

// Creates the directory and its missing parents with mode (before umask), like "mkdir -p -m". An
// existing directory is success, also one another process creates meanwhile; anything else in
// the way fails. Errors name the step that failed: "mkdir /x/y: not a directory".
Status MakeDirs(const std::string& path, mode_t mode);

// How the failed step of a file operation reads, for callers whose texts differ from
// PathErrorText's.
using PathErrorFormat = std::string (*)(std::string_view op, std::string_view path, int err);

// Which file the error of a failed step of WriteFileAtomic names.
enum class FailedStepNames {
  kTarget,     // path, whichever step failed ("open /x/updateurl.txt: ...")
  kStepsFile,  // the temporary file before the rename, path for the rename
};

// Replaces the file at path with content so that no reader ever sees part of it: a temporary file
// in the same directory is written, given mode exactly (whatever the umask), flushed to disk and
// renamed over path, and the directory is flushed after it. A failure leaves no temporary and
// reads "<step> <file>: <error>" as errorText writes it ("rename /x/config.json: is a directory"),
// the file as names says; a missing directory (or an empty path) is kNotFound, every other failure
// kIo.
[[nodiscard]] Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                                     PathErrorFormat errorText = PathErrorText,
                                     FailedStepNames names = FailedStepNames::kTarget);

// Sets *available to the bytes free on the file system holding path (its nearest existing
// ancestor when path does not exist yet), statvfs's figure for unprivileged writers.
Status DiskAvailable(const std::string& path, uint64_t* available);

// Sets *room to the bytes that may still be written on the file system holding path (its nearest
// existing ancestor when path does not exist yet) while leaving DiskReserveBytes() free; 0 when
// less than that is free already. The free figure is DiskAvailable's.
Status DiskRoom(const std::string& path, uint64_t* room);

// The refusal of an update package of bytes that would not leave DiskReserveBytes() free.
Status NoRoomForPackage(uint64_t bytes);

}  // namespace util
