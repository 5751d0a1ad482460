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
//
//   testsupport::OutputCapture cap;    // a worker thread writes while the test watches
//   ASSERT_TRUE(cap.WaitErr("Reconnected to RabbitMQ\n")) << cap.err();
#pragma once

#include <chrono>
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

// Sends descriptors 1 and 2 to files until Stop() (or destruction). When the test has failed by
// then, the destruction shows what was captured on the real standard error.
class OutputCapture {
 public:
  OutputCapture();
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Restores the streams; returns what went to standard output.
  std::string Stop();
  // What reached standard output / error so far: while capturing too, for code on other threads.
  std::string out() const;
  std::string err() const;
  // How often text has appeared so far.
  int CountOut(const std::string& text) const;
  int CountErr(const std::string& text) const;
  // Waits until text has appeared at least n times.
  bool WaitOut(const std::string& text, int n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool WaitErr(const std::string& text, int n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  TempDir dir_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

}  // namespace testsupport
