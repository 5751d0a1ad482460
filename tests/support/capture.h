// The one way tests capture what the code under test writes: the logger's lines, and the process's
// standard output and error.
//
//   testsupport::LogCapture log;       // the logger writes into a private directory
//   ...
//   EXPECT_THAT(log.Text(), HasSubstr("GET /test"));
//
//   testsupport::OutputCapture out;    // descriptors 1 and 2 go to files until Stop()
//   DownFile(url, path);
//   EXPECT_EQ(out.Stop(), "\n下载完成\n");  // Stop() gives standard output; err() the other
#pragma once

#include <string>
#include <vector>

#include "support/support.h"
#include "util/log.h"

namespace testsupport {

// Installs a logger writing into a private directory for the object's lifetime. The logger itself
// is kept for the life of the process, since a late line from another thread may still reach it.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged so far.
  std::string Text() const;
  std::vector<std::string> Lines() const;
  // Lines containing text.
  std::vector<std::string> Grep(const std::string& text) const;

 private:
  TempDir dir_;
  util::Logger* previous_;
};

// Sends descriptors 1 and 2 to files until Stop() (or destruction).
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture() { Stop(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Restores the streams; returns what went to standard output.
  const std::string& Stop();
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  TempDir dir_;
  int savedOut_ = -1;
  int savedErr_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace testsupport
