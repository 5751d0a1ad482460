// Permission bits in the tests of the file helpers: a umask fixed for one scope, so created modes
// are predictable, and the mode of a path as lstat reports it.
#pragma once

#include <sys/stat.h>

#include <string>

namespace testsupport {

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// The path's type and permission bits (the link itself for a link); all bits set when there is
// nothing at the path.
inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode;
}

}  // namespace testsupport
