// The package's tmpfiles.d rule (packaging/debian/tmpfiles) as systemd-tmpfiles reads it, applied
// to a private root: daily logs not written for 180 days go, younger ones and the directory stay.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/support.h"

namespace {

using testsupport::TempDir;

timeval daysAgo(int days) {
  timeval tv{};
  tv.tv_sec = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                   std::chrono::hours(24) * days);
  return tv;
}

// Sets a file's modification time to days ago and its access time to readDaysAgo.
void ageBy(const std::string& path, int days, int readDaysAgo) {
  timeval times[2] = {daysAgo(readDaysAgo), daysAgo(days)};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

TEST(TmpfilesRuleTest, RemovesOnlyDailyLogsOlderThan180Days) {
  if (testsupport::RunCapture({"systemd-tmpfiles", "--version"}).status != 0) {
    GTEST_SKIP() << "systemd-tmpfiles not available";
  }
  TempDir root;
  testsupport::MakeDirs(root / "usr/lib/tmpfiles.d");
  testsupport::WriteFile(
      root / "usr/lib/tmpfiles.d/oriqsteward.conf",
      testsupport::ReadFile(testsupport::SourceDir() + "/packaging/debian/tmpfiles"));
  const std::string logs = root / "opt/oriqsteward/logs";
  testsupport::MakeDirs(logs);
  ASSERT_EQ(::chmod(logs.c_str(), 0750), 0);
  struct Case {
    std::string name;
    int written, read;  // days ago
    bool kept;
  } cases[] = {
      {"log_2000-01-01.log", 400, 400, false},
      {"log_2000-02-01.log", 400, 0, false},  // read today: reading an old log does not keep it
      {"log_2000-06-01.log", 181, 181, false},
      {"log_2000-06-03.log", 179, 179, true},
      {"log_today.log", 0, 0, true},
  };
  for (const Case& c : cases) {
    testsupport::WriteFile(logs + "/" + c.name, "line\n", 0640);
    ageBy(logs + "/" + c.name, c.written, c.read);
  }
  testsupport::Captured run =
      testsupport::RunCapture({"systemd-tmpfiles", "--clean", "--root=" + root.path()});
  ASSERT_EQ(run.status, 0) << run.out;
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(logs + "/" + c.name), c.kept) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

}  // namespace
