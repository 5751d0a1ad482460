// Descriptors: an owned file descriptor, closed when it goes out of scope (errno survives the
// close, so a failure can still be reported after the descriptor is gone), the one way a
// directory is opened below another without following a link, and the one loop that writes a
// whole buffer through a descriptor.
//
//   util::UniqueFd dir = util::OpenDirAt(parent, name);
//   if (!dir.valid() && errno == ELOOP) return refuseLink(path);
//   if (!dir.valid()) return util::Status::Error(util::PathErrorText("open", path, errno));
//   int err = util::WriteAll(file.get(), text);  // 0, or the errno of the failed write
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace util {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { closeKeepErrno(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      closeKeepErrno();
      fd_ = o.release();
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  void closeKeepErrno() {
    if (fd_ < 0) return;
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }

  int fd_;
};

// Opens the directory name inside parent (AT_FDCWD: name is a path) without following a link
// there; every walk below a directory takes its steps with it. A FIFO or device in its place fails
// at once instead of waiting on it. On failure errno tells why, ELOOP meaning that a symbolic link
// stands there (the kernel reports ENOTDIR for it), or, for a path, that too many links lie on
// the way.
UniqueFd OpenDirAt(int parent, const std::string& name);

// Writes every byte of data, retrying after a signal and after a short write. Returns 0, or the
// errno of the write that failed (bytes before it may have been written).
[[nodiscard]] int WriteAll(int fd, std::string_view data);

}  // namespace util
