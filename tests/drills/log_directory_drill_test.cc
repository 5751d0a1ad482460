// Drill: the log directory is taken from under the running agent. It is removed, replaced by a
// plain file, and made read-only, each time while requests keep coming in, and then given back.
// Every line must still reach standard error whatever happens to the directory; lines logged
// while a usable directory is there must reach the daily file in it; and the agent must go on
// answering and end the drill holding no more memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "drill_support.h"
#include "support/http_client.h"
#include "support/support.h"

namespace {

constexpr const char* kHookFailed = "Log file not written: ";
constexpr int kRequestsPerPhase = 20;

class LogDirectoryDrill : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = std::make_unique<drills::DrillAgent>(root_.path(), "");
    agent_->Start();
  }

  std::string logDir() const { return root_ / "logs"; }

  // Everything in the daily files of the log directory (nothing when it is not a directory).
  std::string logFiles() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logDir(), ec)) {
      all += testsupport::ReadFile(e.path().string());
    }
    return all;
  }

  // Sends GET /test?phase=<phase>-<n>; the liveness handler logs each request target, so every
  // request leaves one line of its own.
  void drive(const std::string& phase) {
    testsupport::HttpClient cli(agent_->serverPort());
    for (int i = 0; i < kRequestsPerPhase; ++i) {
      auto res = cli.Get(("/test?phase=" + phase + "-" + std::to_string(i)).c_str());
      ASSERT_TRUE(res) << phase << " " << i;
      EXPECT_EQ(res->status, 200) << phase << " " << i;
    }
  }

  // Lines of a phase found in text.
  static int lines(const std::string& text, const std::string& phase) {
    return drills::Count(text, "INFO - GET /test?phase=" + phase + "-");
  }

  // A worker that is not root may not make the directory in the installation root: its monitor
  // makes it, or hands over the one made for it. Lines logged before then have no file to go to.
  void waitForTheWorkersDirectory() {
    uid_t worker = agent_->WorkerUid();
    if (worker == ::geteuid()) return;
    EXPECT_TRUE(testsupport::WaitFor([&] {
      struct stat st;
      return ::lstat(logDir().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == worker;
    })) << agent_->StderrTail();
  }

  void expectOnStderr(const std::string& phase) {
    EXPECT_TRUE(testsupport::WaitFor([&] {
      return lines(agent_->Stderr(), phase) == kRequestsPerPhase;
    })) << phase
        << "\n"
        << agent_->StderrTail();
  }

  testsupport::TempDir root_;
  std::unique_ptr<drills::DrillAgent> agent_;
};

TEST_F(LogDirectoryDrill, RemovedOrReplacedByAFileWhileRunning) {
  drive("before");
  ASSERT_TRUE(
      testsupport::WaitFor([&] { return lines(logFiles(), "before") == kRequestsPerPhase; }));
  const long idleRss = agent_->RssKiB();

  // Removed: it is made again, and the next line lands in a fresh daily file.
  std::filesystem::remove_all(logDir());
  waitForTheWorkersDirectory();
  drive("removed");
  expectOnStderr("removed");
  // Standard error is written before the daily file: wait for the file to catch up.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return lines(logFiles(), "removed") == kRequestsPerPhase;
  })) << lines(logFiles(), "removed");

  // Replaced by a plain file: no daily file can be opened, standard error still gets every line.
  // In one step, so nothing makes the directory again in between.
  testsupport::WriteFile(root_ / "logs.file", "not a directory\n");
  ASSERT_EQ(::renameat2(AT_FDCWD, (root_ / "logs.file").c_str(), AT_FDCWD, logDir().c_str(),
                        RENAME_EXCHANGE),
            0)
      << std::strerror(errno);
  std::filesystem::remove_all(root_ / "logs.file");
  const int failedBefore = drills::Count(agent_->Stderr(), kHookFailed);
  drive("file");
  expectOnStderr("file");
  // Told with the file and the cause, not before every line: at most once a minute.
  EXPECT_GE(drills::Count(agent_->Stderr(), kHookFailed) - failedBefore, 1);
  EXPECT_LT(drills::Count(agent_->Stderr(), kHookFailed) - failedBefore, kRequestsPerPhase);
  EXPECT_NE(agent_->Stderr().find(std::string(kHookFailed) + "open " + logDir() + "/log_"),
            std::string::npos);
  EXPECT_NE(agent_->Stderr().find(": not a directory (told at most once a minute)"),
            std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(logDir()), "not a directory\n");

  // Given back: the directory is made again and written again.
  std::filesystem::remove(logDir());
  waitForTheWorkersDirectory();
  drive("restored");
  expectOnStderr("restored");
  EXPECT_EQ(lines(logFiles(), "restored"), kRequestsPerPhase);

  agent_->ExpectBackNearIdle(idleRss);
}

TEST_F(LogDirectoryDrill, ReadOnlyWhileRunning) {
  drive("before");
  const long idleRss = agent_->RssKiB();

  // Root writes through permission bits, so as root the directory becomes a read-only mount.
  std::filesystem::remove_all(logDir());
  testsupport::MakeDirs(logDir());
  waitForTheWorkersDirectory();
  bool mounted = false;
  if (::geteuid() == 0) {
    if (::mount("tmpfs", logDir().c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
      GTEST_SKIP() << "cannot mount a read-only tmpfs here (" << std::strerror(errno)
                   << "), and root writes through permission bits";
    }
    mounted = true;
  } else {
    ::chmod(logDir().c_str(), 0555);
  }
  struct Unmount {
    bool on;
    std::string dir;
    ~Unmount() {
      if (on) ::umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount{mounted, logDir()};
  ASSERT_NE(::access(logDir().c_str(), W_OK), 0) << "the log directory is still writable";

  const int failedBefore = drills::Count(agent_->Stderr(), kHookFailed);
  drive("readonly");
  expectOnStderr("readonly");
  EXPECT_GE(drills::Count(agent_->Stderr(), kHookFailed) - failedBefore, 1);
  EXPECT_LT(drills::Count(agent_->Stderr(), kHookFailed) - failedBefore, kRequestsPerPhase);
  EXPECT_NE(agent_->Stderr().find(std::string(kHookFailed) + "open " + logDir() + "/log_"),
            std::string::npos)
      << agent_->StderrTail();
  EXPECT_EQ(lines(logFiles(), "readonly"), 0);

  // Writable again: the following lines reach a daily file.
  if (mounted) {
    ASSERT_EQ(::umount2(logDir().c_str(), 0), 0) << std::strerror(errno);
    unmount.on = false;
  } else {
    ::chmod(logDir().c_str(), 0755);
  }
  drive("writable");
  expectOnStderr("writable");
  // Standard error is written before the daily file: wait for the file to catch up.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return lines(logFiles(), "writable") == kRequestsPerPhase;
  })) << lines(logFiles(), "writable");

  agent_->ExpectBackNearIdle(idleRss);
}

}  // namespace
