#include "util/files.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/support.h"
#include "util/file_modes.h"
#include "util/text_file.h"

namespace {

using testsupport::ModeOf;
using testsupport::TempDir;
using testsupport::UmaskScope;
using testsupport::WriteFile;

// Uses lstat, so a dangling link counts as present here, unlike in util::FilesIsExist. That makes
// it fit to prove that a failed call left nothing behind.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  return names;
}

// The answer depends on why the lookup fails: below a missing directory it is ENOENT and gives
// false, while below a regular file it is ENOTDIR and gives true.
TEST(FilesIsExistTest, FalseOnlyWhenThePathDoesNotExist) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  testsupport::MakeDirs(dir / "sub");
  ASSERT_EQ(0, ::symlink((dir / "file").c_str(), (dir / "good-link").c_str()));
  ASSERT_EQ(0, ::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()));
  struct Case {
    std::string path;
    bool exists;
  } cases[] = {
      {dir / "file", true},
      {dir / "sub", true},
      {dir / "good-link", true},
      {dir / "missing", false},
      {dir / "missing/below", false},
      {dir / "dangling", false},   // links are followed
      {dir / "file/below", true},  // a component that is not a directory
      {dir / "file/below/more", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.exists, util::FilesIsExist(c.path)) << c.path;
  }
}

TEST(FilesIsExistTest, UnsearchableDirectoryCountsAsExisting) {
  if (::geteuid() == 0) GTEST_SKIP() << "root searches every directory";
  TempDir dir;
  testsupport::MakeDirs(dir / "locked");
  // Without search permission the lookup fails with EACCES, so the result is true although nothing
  // named "anything" was created.
  ASSERT_EQ(0, ::chmod((dir / "locked").c_str(), 0));
  EXPECT_TRUE(util::FilesIsExist(dir / "locked/anything"));
}

TEST(TextFileTest, WriteTruncatesAndReadReturnsTheBytes) {
  UmaskScope mask(022);
  TempDir dir;
  const std::string path = dir / "updateurl.txt";
  testsupport::OutputCapture cap;
  util::WriteTxt(path, "http://platform.example/long/address?x=1");
  // Shorter than the first text, so leftover bytes would show if the file were not truncated. The
  // length 9 is 5 + 1 + 3 and carries the NUL byte, at which a plain C string would end.
  util::WriteTxt(path, std::string("short\0bin", 9));
  std::string read = util::ReadTxt(path);
  EXPECT_EQ("", cap.Stop());
  EXPECT_EQ(std::string("short\0bin", 9), read);
  EXPECT_EQ(0644, ModeOf(path) & 07777);
}

TEST(TextFileTest, WriteIntoMissingDirectoryPrintsAndCreatesNothing) {
  TempDir dir;
  const std::string path = dir / "no-such-dir/updateurl.txt";
  testsupport::OutputCapture cap;
  util::WriteTxt(path, "x");
  EXPECT_EQ("写入失败: open " + path + ": no such file or directory\n", cap.Stop());
  EXPECT_FALSE(exists(dir / "no-such-dir"));
}

// The worker owns updateurl.txt in a directory it may not add names to: the text is written in
// place there, but never through a link and never into a file it may not write.
TEST(TextFileTest, WhereTheDirectoryRefusesTheTemporaryAnOwnedFileIsWrittenInPlace) {
  TempDir dir;
  const bool root = ::geteuid() == 0;
  // As root the writer is another user, who may walk into the directory but not write there.
  const uid_t writer = root ? 65534 : ::geteuid();
  const std::string outside = dir / "outside.txt";
  WriteFile(outside, "outside\n", 0666);
  struct Case {
    std::string name;
    bool owned;  // the file belongs to the writer
    bool link;   // a link to outside stands in its place
    std::string want;
  } cases[] = {
      {"owned.txt", true, false, "new text"},
      {"foreign.txt", false, false, "old text"},
      {"link.txt", true, true, ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    if (c.link) {
      std::filesystem::create_symlink(outside, path);
    } else {
      WriteFile(path, "old text", 0644);
      if (c.owned && root) {
        ASSERT_EQ(::chown(path.c_str(), writer, writer), 0);
      }
    }
  }
  ::chmod(dir.path().c_str(), root ? 0755 : 0555);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (root && (::setgroups(0, nullptr) != 0 || ::setresgid(writer, writer, writer) != 0 ||
                   ::setresuid(writer, writer, writer) != 0)) {
        ::_exit(2);
      }
      util::WriteTxt(dir / c.name, "new text");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!c.link) {
      EXPECT_EQ(testsupport::ReadFile(dir / c.name), c.want);
    }
  }
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(testsupport::ReadFile(outside), "outside\n");
}

TEST(TextFileTest, ReadFailuresPrintAndReturnEmptyText) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {dir / "missing.txt",
       "读取失败: open " + (dir / "missing.txt") + ": no such file or directory\n"},
      {dir.path(), "读取失败: read " + dir.path() + ": is a directory\n"},
  };
  for (const auto& c : cases) {
    testsupport::OutputCapture cap;
    // A directory can be opened for reading on Linux and fails at the first read, which is why its
    // line says "read" where the missing file's says "open".
    EXPECT_EQ("", util::ReadTxt(c.path));
    EXPECT_EQ(c.line, cap.Stop());
  }
}

TEST(WriteFileAtomicTest, ReplacesTheFileWithMode0600AndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir / "config.json";
  WriteFile(path, "old content that is longer than the new one", 0644);
  mode_t old = ::umask(0277);  // a restrictive umask must not leave the owner unable to write
  util::Status st = util::WriteFileAtomic(path, "{}", 0600);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(testsupport::ReadFile(path), "{}");
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteFileAtomicTest, FailuresReportTheErrorAndLeaveNoTemporary) {
  TempDir dir;
  // config.json is a non-empty directory: the rename over it fails.
  WriteFile(dir / "config.json/keep", "x");
  util::Status st = util::WriteFileAtomic(dir / "config.json", "{}", 0600);
  EXPECT_EQ(st.code(), util::Code::kIo);
  EXPECT_NE(st.message().find("config.json"), std::string::npos) << st.message();
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"config.json"});

  st = util::WriteFileAtomic(dir / "missing/config.json", "{}", 0600);
  EXPECT_EQ(st.code(), util::Code::kNotFound);
  EXPECT_EQ(util::WriteFileAtomic("", "{}", 0600).code(), util::Code::kNotFound);
}

TEST(MakeDirsTest, CreatesMissingParentsWithTheModeAndAcceptsAnExistingDirectory) {
  UmaskScope mask(022);
  TempDir dir;
  ASSERT_TRUE(util::MakeDirs(dir / "a/b/c", 0750).ok());
  // 040750 is the directory type 040000 plus 0750; the umask 022 removes nothing from 0750.
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(040750u, ModeOf(dir / d)) << d;
  ASSERT_EQ(0, ::chmod((dir / "a").c_str(), 0700));
  EXPECT_TRUE(util::MakeDirs(dir / "a/b", 0755).ok());
  EXPECT_EQ(040700u, ModeOf(dir / "a")) << "an existing directory keeps its bits";
}

TEST(MakeDirsTest, FailureNamesTheStepThatFailed) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  ASSERT_EQ(0, ::symlink((dir / "gone/target").c_str(), (dir / "dangling").c_str()));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir / "file", "mkdir " + (dir / "file") + ": not a directory"},
      {dir / "file/sub/deeper", "mkdir " + (dir / "file") + ": not a directory"},
      // The link's target directory is missing, so nothing can be made where the link is.
      {dir / "dangling/sub", "mkdir " + (dir / "dangling") + ": file exists"},
  };
  for (const auto& c : cases) {
    util::Status st = util::MakeDirs(c.path, 0755);
    EXPECT_EQ(c.error, st.message()) << c.path;
  }
  // Creating "dangling/sub" must not follow the link and make its target's parent.
  EXPECT_FALSE(exists(dir / "gone"));
}

}  // namespace
