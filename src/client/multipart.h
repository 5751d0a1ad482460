// The multipart/form-data body of UploadFilesWithParams, streamed from disk while it is sent.
//
//   std::string boundary;
//   util::Status st = internal::NewBoundary(&boundary);
//   internal::MultipartBody form(boundary);
//   st = form.AddFile("file", "/var/log/a.log");  // opens the file now, reads it while sending
//   form.AddField("operid", "42");
//   form.Close();
//
// On the wire the body is byte for byte what an in-memory form would hold: file parts first, then
// the fields, CR LF line ends, and the closing delimiter. Each file is opened when added and stays
// open until the body is destroyed; only as many bytes as the file held when it was added are sent,
// so a log that grows meanwhile cannot change the announced length.
#pragma once

#include <string>
#include <vector>

#include "client/exchange.h"
#include "util/error.h"
#include "util/fd.h"

namespace client::internal {

// 30 bytes from the system's strong random source as 60 lower-case hexadecimal digits.
util::Status NewBoundary(std::string* boundary);

class MultipartBody : public BodySource {
 public:
  explicit MultipartBody(std::string boundary);
  ~MultipartBody() override;
  MultipartBody(const MultipartBody&) = delete;
  MultipartBody& operator=(const MultipartBody&) = delete;

  // A part named field with the path's base name as file name; fails when the file cannot be
  // opened or is not a regular file. The open never waits, so a FIFO in the file's place is
  // refused rather than holding the caller.
  util::Status AddFile(const std::string& field, const std::string& path);
  // The same for the entry name of the open directory dirfd, shown as path in errors and named by
  // path's base name. A symbolic link there is refused (ELOOP), never followed.
  util::Status AddFileAt(const std::string& field, int dirfd, const std::string& name,
                         const std::string& path);
  // The same for a file already open for reading (taken over), shown as path.
  util::Status AddOpenedFile(const std::string& field, util::UniqueFd fd, const std::string& path);
  void AddField(const std::string& key, const std::string& value);
  // Appends the closing delimiter; nothing may be added afterwards.
  void Close();

  const std::string& boundary() const { return boundary_; }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

  unsigned long long Size() const override { return size_; }
  util::Status Read(char* buf, size_t n, size_t* got) override;
  bool Seek(unsigned long long offset) override;

 private:
  struct Segment {
    std::string bytes;  // literal bytes, or
    int fd = -1;        // a file's first `size` bytes
    std::string path;
    unsigned long long size = 0;
  };

  void addBytes(std::string bytes);
  util::Status addOpened(const std::string& field, int fd, const std::string& path);
  std::string partStart();

  std::string boundary_;
  std::vector<Segment> segments_;
  unsigned long long size_ = 0;
  bool parts_ = false;
  // Read position: segment index and offset inside it.
  size_t seg_ = 0;
  unsigned long long off_ = 0;
};

// Escapes a name for a quoted Content-Disposition parameter.
std::string escapeQuotes(const std::string& s);

}  // namespace client::internal
