// Installing a package as one step: the kill drill, a disk too small, a client that runs, a
// package that carries only some files, and an application directory that cannot be exchanged.
#include "monitor/client_install.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "monitor/testing.h"
#include "status/outcomes.h"
#include "support/capture.h"
#include "support/small_disk.h"
#include "support/stand_in_client.h"
#include "support/support.h"
#include "support/zip_maker.h"
#include "util/fd.h"
#include "util/meeting_client_paths.h"
#include "util/path.h"
#include "util/strings.h"
#include "util/testing.h"

namespace monitor {
namespace {

using ::testing::HasSubstr;
using testsupport::makeZip;
using testsupport::ReadFile;
using testsupport::SmallDisk;
using testsupport::StandInClient;
using testsupport::TempDir;
using testsupport::WriteFile;
using testsupport::ZipEntry;
namespace meeting_client = util::meeting_client;

// Every entry under dir: a file's bytes and bits, a link's target, a directory's bits.
std::map<std::string, std::string> TreeOf(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = e.path().string().substr(dir.size() + 1);
    struct stat st;
    ::lstat(e.path().c_str(), &st);
    std::string bits = std::to_string(st.st_mode & 07777);
    if (e.is_symlink()) {
      tree[rel] = "link " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      tree[rel] = "dir " + bits;
    } else {
      tree[rel] = bits + " " + ReadFile(e.path());
    }
  }
  return tree;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  for (const std::string& line : util::SplitAll(text, '\n')) {
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

class ClientInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetClientPathPrefixForTesting(prefix_.path());
    appDir_ = meeting_client::AppDirectory();
  }
  void TearDown() override {
    SetInstallStepHookForTesting(nullptr);
    util::SetClientPathPrefixForTesting(std::nullopt);
    util::SetDiskReserveForTesting(std::nullopt);
  }

  // Installs the package, with the log captured into err_.
  InstallOutcome Install(const std::string& zipBytes) {
    WriteFile(scratch_ / "pkg.zip", zipBytes);
    util::UniqueFd fd(::open((scratch_ / "pkg.zip").c_str(), O_RDONLY | O_CLOEXEC));
    testsupport::OutputCapture cap;
    InstallOutcome o = InstallClientPackage(fd.get(), appDir_);
    cap.Stop();
    err_ = cap.err();
    return o;
  }

  std::string Zip(const std::vector<ZipEntry>& entries) { return makeZip(scratch_, entries); }

  TempDir prefix_;
  TempDir scratch_;
  std::string appDir_;
  std::string err_;
};

// A package with only some files: the files and links it does not carry stay, directories keep
// their bits, and the replaced tree is kept whole beside the client as the previous version.
TEST_F(ClientInstallTest, FilesThePackageDoesNotCarryStayAndTheOldTreeIsKept) {
  WriteFile(appDir_ + "/package.json", R"({"version":"1"})");
  WriteFile(appDir_ + "/a.txt", "old a");
  WriteFile(appDir_ + "/lib/keep.so", "kept", 0755);
  WriteFile(appDir_ + "/lib/deep/more.txt", "more");
  std::filesystem::create_symlink("lib/keep.so", appDir_ + "/current.so");
  ::chmod((appDir_ + "/lib").c_str(), 0750);
  const auto before = TreeOf(appDir_);

  InstallOutcome o = Install(Zip({{"package.json", R"({"version":"2"})"},
                                  {"a.txt", "new a"},
                                  {"lib/new.so", "new", false, 0755}}));
  ASSERT_EQ(o.result, InstallOutcome::kInstalled) << err_;
  EXPECT_EQ(status::OutcomeText(o.shown), "updated to 2");
  EXPECT_THAT(err_, HasSubstr("INFO - 更新成功"));
  auto after = TreeOf(appDir_);
  auto want = before;
  want["package.json"] = "420 " + std::string(R"({"version":"2"})");
  want["a.txt"] = "420 new a";
  want["lib/new.so"] = "493 new";
  EXPECT_EQ(after, want);
  EXPECT_EQ(TreeOf(PreviousDirectory(appDir_)), before);
  EXPECT_FALSE(exists(StagingDirectory(appDir_)));

  // The next install replaces the previous version with the tree it replaces.
  ASSERT_EQ(Install(Zip({{"package.json", R"({"version":"3"})"}})).result,
            InstallOutcome::kInstalled);
  EXPECT_EQ(TreeOf(PreviousDirectory(appDir_)), want);
}

// Failures before the exchange leave the client as it was and no staging directory.
TEST_F(ClientInstallTest, AFailedCheckLeavesTheClientUntouched) {
  WriteFile(appDir_ + "/package.json", R"({"version":"1"})");
  WriteFile(appDir_ + "/a.txt", "old a");
  const auto before = TreeOf(appDir_);
  struct Case {
    const char* name;
    std::string zip;
    std::string logged;
  } cases[] = {
      {"version file that does not parse", Zip({{"a.txt", "new"}, {"package.json", "{\"vers"}}),
       "更新失败,版本文件无效: "},
      {"entry leaving the directory", Zip({{"a.txt", "new"}, {"../x", "x"}}),
       "更新失败,非法文件路径: "},
      {"not an archive", "not a zip", "更新失败,打开ZIP文件失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOutcome o = Install(c.zip);
    EXPECT_EQ(o.result, InstallOutcome::kFailed);
    EXPECT_EQ(LinesWith(err_, c.logged).size(), 1u) << err_;
    EXPECT_EQ(TreeOf(appDir_), before);
    EXPECT_FALSE(exists(StagingDirectory(appDir_)));
  }
}

// The agent is killed at every step of an install and at moments spread over it; after each kill
// and the start that follows, the client is the old tree or the new one, whole.
TEST_F(ClientInstallTest, KillDrillLeavesTheOldTreeOrTheNewOneWhole) {
  // On a tmpfs of its own where it may mount one: on a disk shared with other work, each sync
  // before an exchange waits for everyone's writes.
  SmallDisk disk(util::DirName(appDir_), "64m");
  if (disk.mounted()) util::SetDiskReserveForTesting(0);
  constexpr int kFiles = 2000;
  std::vector<ZipEntry> oldFiles, newFiles;
  oldFiles.push_back({"package.json", R"({"version":"1"})"});
  newFiles.push_back({"package.json", R"({"version":"2"})"});
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".js";
    oldFiles.push_back({name, "old " + std::to_string(i)});
    newFiles.push_back({name, "new " + std::to_string(i) + std::string(i % 7 * 100, 'n')});
  }
  for (const ZipEntry& e : oldFiles) WriteFile(appDir_ + "/" + e.name, e.data);
  for (int i = 0; i < 100; ++i) WriteFile(appDir_ + "/own/k" + std::to_string(i), "kept");
  const std::string zipOld = Zip(oldFiles), zipNew = Zip(newFiles);
  const auto treeOld = TreeOf(appDir_);

  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(Install(zipNew).result, InstallOutcome::kInstalled) << err_;
  const auto took = std::chrono::steady_clock::now() - started;
  const auto treeNew = TreeOf(appDir_);
  ASSERT_EQ(Install(zipOld).result, InstallOutcome::kInstalled) << err_;
  ASSERT_EQ(TreeOf(appDir_), treeOld);

  struct Kill {
    std::string step;  // killed right after this step, or
    std::chrono::nanoseconds after{0};
  };
  std::vector<Kill> kills;
  for (const char* s : {"unpacked", "carried", "checked", "synced", "exchanged", "kept", "cleaned"})
    kills.push_back({s});
  for (int i = 1; i <= 8; ++i) kills.push_back({"", took * i / 8});
  int unchanged = 0, changed = 0;
  bool isOld = true;
  for (const Kill& k : kills) {
    SCOPED_TRACE(k.step.empty() ? std::to_string(k.after.count()) + " ns" : k.step);
    WriteFile(scratch_ / "pkg.zip", isOld ? zipNew : zipOld);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!k.step.empty()) {
        SetInstallStepHookForTesting([&](std::string_view s) {
          if (s == k.step) ::raise(SIGKILL);
        });
      }
      util::UniqueFd fd(::open((scratch_ / "pkg.zip").c_str(), O_RDONLY | O_CLOEXEC));
      InstallClientPackage(fd.get(), appDir_);
      ::_exit(k.step.empty() ? 0 : 3);  // a step kill that never came
    }
    if (k.step.empty()) {
      std::this_thread::sleep_for(k.after);  // the moment of the kill, not an ordering
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    {
      testsupport::OutputCapture quiet;
      RemoveLeftoverStaging(appDir_);
    }
    EXPECT_FALSE(exists(StagingDirectory(appDir_)));
    const auto now = TreeOf(appDir_);
    ASSERT_TRUE(now == treeOld || now == treeNew);
    ((now == treeOld) == isOld ? unchanged : changed)++;
    isOld = now == treeOld;
  }
  // Kills before the exchange and after it both happened.
  EXPECT_GT(unchanged, 0);
  EXPECT_GT(changed, 0);
}

// The client's parent is a small file system: the staged tree would not leave the reserve free,
// so nothing is unpacked and one line names the shortfall.
TEST_F(ClientInstallTest, NoRoomForTheStagedTreeChangesNothing) {
  const std::string parent = util::DirName(appDir_);
  SmallDisk disk(parent, "4m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.error());
  }
  util::SetDiskReserveForTesting(2u << 20);
  WriteFile(appDir_ + "/package.json", R"({"version":"1"})");
  WriteFile(appDir_ + "/a.txt", "old a");
  const auto before = TreeOf(appDir_);
  InstallOutcome o = Install(Zip({{"package.json", R"({"version":"2"})"},
                                  {"a.bin", std::string(3u << 20, '\0'), false, 0644, true}}));
  EXPECT_EQ(o.result, InstallOutcome::kFailed);
  EXPECT_THAT(status::OutcomeText(o.shown), HasSubstr("磁盘空间不足"));
  std::vector<std::string> lines = LinesWith(err_, "ERROR");
  ASSERT_EQ(lines.size(), 1u) << err_;
  EXPECT_THAT(lines[0], HasSubstr("更新失败,磁盘空间不足: 解压需要 "));
  EXPECT_THAT(lines[0], HasSubstr(" 尚缺 "));
  EXPECT_EQ(TreeOf(appDir_), before);
  EXPECT_FALSE(exists(StagingDirectory(appDir_)));
}

// An application directory that is a mount point cannot be exchanged: the package is unpacked
// over it, after one warning that says why.
TEST_F(ClientInstallTest, AMountedApplicationDirectoryIsUnpackedOver) {
  SmallDisk disk(appDir_, "4m");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(disk.error());
  }
  util::SetDiskReserveForTesting(0);
  WriteFile(appDir_ + "/package.json", R"({"version":"1"})");
  WriteFile(appDir_ + "/keep.txt", "kept");
  InstallOutcome o = Install(Zip({{"package.json", R"({"version":"2"})"}, {"a.txt", "new"}}));
  EXPECT_EQ(o.result, InstallOutcome::kInstalled) << err_;
  std::vector<std::string> warnings = LinesWith(err_, "WARNING");
  ASSERT_EQ(warnings.size(), 1u) << err_;
  EXPECT_THAT(warnings[0], HasSubstr("它是挂载点"));
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "new");
  EXPECT_EQ(ReadFile(appDir_ + "/keep.txt"), "kept");
  EXPECT_FALSE(exists(StagingDirectory(appDir_)));
  EXPECT_FALSE(exists(PreviousDirectory(appDir_)));
}

// The client program, and any program of the client's installation (its video player, the
// program the launcher starts), counts as the client running; a program beside them does not.
TEST_F(ClientInstallTest, AnyProgramOfTheClientCountsAsRunning) {
  const std::string installation = util::DirName(util::DirName(appDir_));
  struct Case {
    std::string program;
    bool counts;
  } cases[] = {
      {meeting_client::ClientProgramFor(false), true},
      {meeting_client::VideoPlayerFor(false), true},
      {installation + "/oriqwebclient-meeting", true},
      {prefix_ / "usr/bin/another-program", false},
      {installation + "-other/oriqwebclient-meeting", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    StandInClient client(c.program);
    ASSERT_NE(client.pid(), 0);
    EXPECT_EQ(meeting_client::RunningClientProcess(), c.counts ? client.pid() : 0);
    client.End();
    EXPECT_EQ(meeting_client::RunningClientProcess(), 0);
  }
}

}  // namespace
}  // namespace monitor
