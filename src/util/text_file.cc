#include "util/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/log.h"
#include "util/path.h"

namespace util {

namespace {

// The file written over where it stands: for a process that owns the file but may not add names
// to its directory (the worker in the root directory). Never follows a link, never makes a file.
bool writeInPlace(const std::string& filename, std::string_view data) {
  UniqueFd fd(::open(filename.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::ftruncate(fd.get(), 0) == 0 && WriteAll(fd.get(), data) == 0 && ::fsync(fd.get()) == 0;
}

}  // namespace

void WriteTxt(const std::string& filename, std::string_view data) {
  // Replaced whole, like config.json: a reader (or a crash) never meets half an address.
  Status st = WriteFileAtomic(filename, data, 0644);
  if (st.ok()) return;
  // Only when the directory refused the temporary file; any other failure is the file's own.
  int dirErr = ::faccessat(AT_FDCWD, DirName(filename).c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  if ((dirErr == EACCES || dirErr == EPERM) && writeInPlace(filename, data)) return;
  Console("写入失败:", st.message());
}

std::string ReadTxt(const std::string& filename) {
  std::string out;
  Status st = ReadWholeFile(filename, &out);
  if (!st.ok()) {
    Console("读取失败:", st.message());
    return "";
  }
  return out;
}

}  // namespace util
