#include "client/multipart.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace client::internal {

namespace {

std::string baseName(const std::string& path) {
  // Trailing slashes go first, so "/var/log/" gives "log"; a lone "/" is kept.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

util::Status NewBoundary(std::string* boundary) {
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) return util::Status::Error("RAND_bytes failed");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  *boundary = std::move(out);
  return util::Status::OK();
}

// Quotes and backslashes as multipart writers escape them; CR and LF are percent-encoded so a
// file name can never end the header line early.
std::string escapeQuotes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

MultipartBody::MultipartBody(std::string boundary) : boundary_(std::move(boundary)) {}

MultipartBody::~MultipartBody() {
  for (auto& s : segments_) {
    if (s.fd >= 0) ::close(s.fd);
  }
}

void MultipartBody::addBytes(std::string bytes) {
  size_ += bytes.size();
  // Text after text joins the last segment; text after a file needs a new one, because a file's
  // segment is sent from its descriptor.
  if (!segments_.empty() && segments_.back().fd < 0) {
    segments_.back().bytes += bytes;
    segments_.back().size += bytes.size();
    return;
  }
  Segment s;
  s.size = bytes.size();
  s.bytes = std::move(bytes);
  segments_.push_back(std::move(s));
}

std::string MultipartBody::partStart() {
  // The CR LF before a delimiter ends the previous part's content, so the first part goes without
  // it. Call this once per part, since it sets parts_.
  std::string s = parts_ ? "\r\n--" + boundary_ + "\r\n" : "--" + boundary_ + "\r\n";
  parts_ = true;
  return s;
}

util::Status MultipartBody::AddFile(const std::string& field, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return util::Status::Error(util::PathErrorText("open", path, errno));
  return addOpened(field, fd, path);
}

util::Status MultipartBody::AddFileAt(const std::string& field, int dirfd, const std::string& name,
                                      const std::string& path) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return util::Status::Error(util::PathErrorText("open", path, errno));
  return addOpened(field, fd, path);
}

util::Status MultipartBody::AddOpenedFile(const std::string& field, util::UniqueFd fd,
                                          const std::string& path) {
  return addOpened(field, fd.release(), path);
}

// Takes ownership of fd. Only a regular file is read: the type comes from the open descriptor,
// so nothing can be swapped in between the check and the reads.
util::Status MultipartBody::addOpened(const std::string& field, int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return util::Status::Error(util::PathErrorText("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return util::Status::Error(fmt::format(
        "read {}: {}", path, S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"));
  }
  // Added only once the checks have passed, so a refused file leaves the body unchanged.
  addBytes(partStart() +
           fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n",
                       escapeQuotes(field), escapeQuotes(baseName(path))));
  Segment s;
  // The segment now owns fd, and the destructor closes it.
  s.fd = fd;
  s.path = path;
  s.size = static_cast<unsigned long long>(st.st_size);
  size_ += s.size;
  segments_.push_back(std::move(s));
  return util::Status::OK();
}

void MultipartBody::AddField(const std::string& key, const std::string& value) {
  addBytes(partStart() +
           fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n\r\n", escapeQuotes(key)) +
           value);
}

void MultipartBody::Close() { addBytes("\r\n--" + boundary_ + "--\r\n"); }

util::Status MultipartBody::Read(char* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n && seg_ < segments_.size()) {
    const Segment& s = segments_[seg_];
    // This also skips an empty file, whose read would return 0 and be taken for a shrunken one.
    if (off_ >= s.size) {
      ++seg_;
      off_ = 0;
      continue;
    }
    size_t want = static_cast<size_t>(std::min<unsigned long long>(n - *got, s.size - off_));
    if (s.fd < 0) {
      std::memcpy(buf + *got, s.bytes.data() + off_, want);
      *got += want;
      off_ += want;
      continue;
    }
    // The explicit offset leaves the descriptor's own position unused, so Seek only has to change
    // off_. A short read is fine: the loop asks for the rest.
    ssize_t r = ::pread(s.fd, buf + *got, want, static_cast<off_t>(off_));
    if (r < 0) {
      if (errno == EINTR) continue;
      return util::Status::Error(util::PathErrorText("read", s.path, errno));
    }
    if (r == 0) {
      // Ending quietly here would send fewer bytes than Size() reported.
      return util::Status::Error(fmt::format("read {}: file shrank while it was sent", s.path));
    }
    *got += static_cast<size_t>(r);
    off_ += static_cast<unsigned long long>(r);
  }
  // On success, *got below n means the body has ended.
  return util::Status::OK();
}

bool MultipartBody::Seek(unsigned long long offset) {
  // A refused offset leaves the read position as it was.
  if (offset > size_) return false;
  seg_ = 0;
  off_ = 0;
  // With segments of 120, 1000 and 60 bytes, offset 1130 becomes 1010, then 10: byte 10 of the
  // third. Offset size_ passes them all, and the next Read gives 0 bytes.
  while (seg_ < segments_.size() && offset >= segments_[seg_].size) {
    offset -= segments_[seg_].size;
    ++seg_;
  }
  off_ = offset;
  return true;
}

}  // namespace client::internal
