// The installation root rule, the path helpers behind it and the log directory set-up.
#include "util/location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/scoped_override.h"
#include "support/support.h"
#include "util/path.h"
#include "util/testing.h"

namespace util {
namespace {

using testsupport::TempDir;

TEST(PathTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a//b/", "/a/b"},
      {"a/./b", "a/b"},
      {"a/../..", ".."},
      {"/../x", "/x"},
      {"../../a", "../../a"},
      {"a/b/../c/.", "a/c"},
      {"/opt/agent/bin/..", "/opt/agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, DirNameAndTheInstallationRootRule) {
  // The installation root is DirName applied twice to the executable's path.
  struct Case {
    const char* exe;
    const char* dir;
    const char* root;
  } cases[] = {
      {"/opt/agent/bin/agent", "/opt/agent/bin", "/opt/agent"},
      {"/bin/agent", "/bin", "/"},
      {"/agent", "/", "/"},
      {"/", "/", "/"},
      {"bin/agent", "bin", "."},
      {"agent", ".", "."},
      {".", ".", "."},  // the fallback when the executable cannot be located
      {"", ".", "."},
      {"/opt//agent/./bin/agent", "/opt/agent/bin", "/opt/agent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirName(c.exe), c.dir) << c.exe;
    EXPECT_EQ(DirName(DirName(c.exe)), c.root) << c.exe;
  }
}

TEST(PathTest, JoinPath) {
  EXPECT_EQ(JoinPath("/opt/agent", "logs"), "/opt/agent/logs");
  EXPECT_EQ(JoinPath("/opt/agent/", "/logs/"), "/opt/agent/logs");
  EXPECT_EQ(JoinPath("", "logs"), "logs");
  EXPECT_EQ(JoinPath(".", "config.json"), "config.json");
  EXPECT_EQ(JoinPath("/", "logs"), "/logs");
}

TEST(ExePathTest, TheRunningExecutableGivesTheBuildTreeAsRoot) {
  // The build tree mirrors an installation: <build>/bin/<test binary>.
  std::string build = std::filesystem::canonical(testsupport::BuildDir());
  EXPECT_EQ(std::filesystem::canonical(ExecutableFile()).parent_path(), build + "/bin");
  EXPECT_EQ(GetExePath(), build + "/bin");
  EXPECT_EQ(GetExeUpPath(), build);
}

TEST(ExePathTest, InstallRootOverride) {
  {
    testsupport::ScopedOverride root(SetInstallRootForTesting, "/srv//agent/");
    EXPECT_EQ(GetExeUpPath(), "/srv/agent");
    EXPECT_EQ(GetExePath(), "/srv/agent/bin");
  }
  EXPECT_NE(GetExeUpPath(), "/srv/agent");
}

TEST(LocationTest, InitSetsAndCreatesTheLogDirectory) {
  TempDir root;
  Location loc;
  EXPECT_EQ(loc.GetLogDirectory(), "");
  {
    testsupport::ScopedOverride override(SetInstallRootForTesting, root.path());
    loc.Init();
  }
  EXPECT_EQ(loc.GetLogDirectory(), root / "logs");
  EXPECT_TRUE(std::filesystem::is_directory(root / "logs"));
}

TEST(LocationTest, InitIgnoresALogDirectoryPathThatIsAFile) {
  TempDir root;
  testsupport::WriteFile(root / "logs", "x");
  Location loc;
  {
    testsupport::ScopedOverride override(SetInstallRootForTesting, root.path());
    loc.Init();
  }
  EXPECT_EQ(loc.GetLogDirectory(), root / "logs");
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "logs"));
}

TEST(LocationTest, GetLocationIsOneInstance) { EXPECT_EQ(&GetLocation(), &GetLocation()); }

TEST(EnsureDirectoryExistTest, CreatesMissingParentsWith0777BeforeUmask) {
  TempDir dir;
  mode_t old = ::umask(022);
  Status st = Location().EnsureDirectoryExist(dir / "a/b/c");
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.message();
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    struct stat sb;
    ASSERT_EQ(::stat((dir / d).c_str(), &sb), 0) << d;
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0755u) << d;
  }
}

TEST(EnsureDirectoryExistTest, OnlyAMissingPathIsCreated) {
  TempDir dir;
  testsupport::WriteFile(dir / "file", "x");
  testsupport::MakeDirs(dir / "existing");
  // An existing directory, an existing file, and a path whose status query fails for another
  // reason than absence (a file used as a directory) all count as success.
  for (const char* p : {"existing", "file", "file/sub"}) {
    Status st = Location().EnsureDirectoryExist(dir / p);
    EXPECT_TRUE(st.ok()) << p << ": " << st.message();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "file"));
}

TEST(EnsureDirectoryExistTest, CreationFailureNamesTheDirectoryAndTheCause) {
  TempDir dir;
  // A dangling link: the path does not exist, yet nothing can be created there (also as root).
  ASSERT_EQ(::symlink((dir / "gone/target").c_str(), (dir / "link").c_str()), 0);
  std::string target = dir / "link/logs";
  Status st = Location().EnsureDirectoryExist(target);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(), "failed to create directory [" + target + "]: mkdir " + (dir / "link") +
                              ": file exists");
}

}  // namespace
}  // namespace util
