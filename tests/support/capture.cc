#include "support/capture.h"
#include "util/testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

namespace testsupport {

LogCapture::LogCapture() {
  // The vector is never deleted, so no destructor at process exit frees a logger that a thread
  // still uses.
  static auto* kept = new std::vector<std::unique_ptr<util::Logger>>;
  kept->push_back(std::make_unique<util::Logger>(dir_.path()));
  previous_ = util::SetLoggerForTesting(kept->back().get());
}

LogCapture::~LogCapture() { util::SetLoggerForTesting(previous_); }

// Files are joined in directory order, which is unspecified; a listing error ends the text early
// instead of throwing.
std::string LogCapture::Text() const {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir_.path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".log") all += ReadFile(it->path().string());
  }
  return all;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> LogCapture::Grep(const std::string& text) const {
  std::vector<std::string> out;
  for (auto& line : Lines()) {
    if (line.find(text) != std::string::npos) out.push_back(line);
  }
  return out;
}

OutputCapture::OutputCapture() {
  // Text buffered earlier must leave for the old destination first, or it would land in the files.
  std::fflush(nullptr);
  savedOut_ = ::dup(1);
  savedErr_ = ::dup(2);
  int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::close(out);
  ::close(err);
}

OutputCapture::~OutputCapture() {
  // Restored first, so the report reaches the real standard error and not the captured file.
  Stop();
  if (!::testing::Test::HasFailure()) return;
  std::string shown = "---- captured standard output ----\n" + out() +
                      "---- captured standard error ----\n" + err();
  (void)!::write(2, shown.data(), shown.size());
}

std::string OutputCapture::Stop() {
  // After the first call the saved descriptors are -1, so a repeat only rereads the file.
  if (savedOut_ >= 0) {
    std::fflush(nullptr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }
  return out();
}

std::string OutputCapture::out() const { return ReadFile(dir_ / "stdout"); }
std::string OutputCapture::err() const { return ReadFile(dir_ / "stderr"); }

int OutputCapture::CountOut(const std::string& text) const { return Count(out(), text); }
int OutputCapture::CountErr(const std::string& text) const { return Count(err(), text); }

bool OutputCapture::WaitOut(const std::string& text, int n, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return CountOut(text) >= n; }, limit);
}

bool OutputCapture::WaitErr(const std::string& text, int n, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return CountErr(text) >= n; }, limit);
}

}  // namespace testsupport
