// The installed version as the pages ask for it, again and again, while an update replaces the
// file every way it can: each answer is the file's of the moment.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "business/meeting_client.h"
#include "support/support.h"
#include "util/path.h"
#include "util/testing.h"

namespace business {
namespace {

class InstalledVersionTest : public ::testing::Test {
 protected:
  InstalledVersionTest() {
    util::SetClientPathPrefixForTesting(prefix_.path());
    file_ = meeting_client::VersionFile();
    app_ = util::DirName(file_);
    write(app_, "1");
  }
  ~InstalledVersionTest() override { util::SetClientPathPrefixForTesting(std::nullopt); }

  static void write(const std::string& dir, const std::string& version) {
    testsupport::WriteFile(dir + "/package.json", R"({"version":")" + version + R"("})");
  }
  static std::string version() {
    util::StatusOr<std::string> v = meeting_client::InstalledVersion();
    return v.ok() ? *v : v.status().message();
  }

  testsupport::TempDir prefix_;
  std::string file_, app_;
};

TEST_F(InstalledVersionTest, EachAnswerIsTheFilesOfTheMoment) {
  EXPECT_EQ(version(), "1");
  EXPECT_EQ(version(), "1");
  write(app_, "2");  // rewritten in place
  EXPECT_EQ(version(), "2");
  testsupport::WriteFile(app_ + "/new.json", R"({"version":"3"})");
  ASSERT_EQ(::rename((app_ + "/new.json").c_str(), file_.c_str()), 0);
  EXPECT_EQ(version(), "3");
  // The update's exchange: the staged directory takes the application directory's name.
  const std::string staged = app_ + ".staged";
  write(staged, "4");
  ASSERT_EQ(
      ::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, app_.c_str(), RENAME_EXCHANGE),
      0);
  EXPECT_EQ(version(), "4");
  write(staged, "5");  // the old tree, now under the staged name, is not the client's
  EXPECT_EQ(version(), "4");
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  EXPECT_EQ(meeting_client::InstalledVersion().status().code(), util::Code::kNotFound);
  write(app_, "6");
  EXPECT_EQ(version(), "6");
}

// A link on the way cannot be watched: the file's stat decides, as ever.
TEST_F(InstalledVersionTest, ALinkOnTheWayIsFollowedAndStillSeen) {
  const std::string real = prefix_ / "elsewhere";
  testsupport::MakeDirs(real);
  ASSERT_EQ(::rename(app_.c_str(), (real + "/app").c_str()), 0);
  ASSERT_EQ(::symlink((real + "/app").c_str(), app_.c_str()), 0);
  EXPECT_EQ(version(), "1");
  write(real + "/app", "22");
  EXPECT_EQ(version(), "22");
}

// The listeners' threads ask at once, without a lock while nothing changes: none may answer with
// a version older than one whose rename had completed when it asked, whether the change reaches it
// first or another thread reads the watch's queue before it. Files written beside package.json
// put events on that queue that change nothing.
TEST_F(InstalledVersionTest, NoThreadAnswersWithAVersionReplacedBeforeItAsked) {
  constexpr int kVersions = 200;
  std::atomic<int> renamed{1};
  std::atomic<bool> done{false};
  std::atomic<int> stale{0}, wrong{0};
  std::vector<std::thread> askers;
  for (int t = 0; t < 4; ++t) {
    askers.emplace_back([&] {
      while (!done) {
        const int before = renamed.load();
        const std::string v = version();
        const int got = std::atoi(v.c_str());
        if (got < 1 || got > kVersions) {
          ++wrong;
        } else if (got < before) {
          ++stale;
        }
      }
    });
  }
  for (int n = 2; n <= kVersions; ++n) {
    testsupport::WriteFile(app_ + "/beside.json", std::to_string(n));
    testsupport::WriteFile(app_ + "/new.json", R"({"version":")" + std::to_string(n) + R"("})");
    ASSERT_EQ(::rename((app_ + "/new.json").c_str(), file_.c_str()), 0);
    renamed = n;
  }
  done = true;
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(version(), std::to_string(kVersions));
}

}  // namespace
}  // namespace business
