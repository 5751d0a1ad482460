// The watch on the way to a file, against the changes an update makes and the ones it must let
// pass: each case arms, changes one thing, and asks.
#include "util/path_watch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

int exchange(const std::string& a, const std::string& b) {
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

TEST(PathWatchTest, EveryChangeOnTheWayCountsAndNothingBesideIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    bool counts;
  } cases[] = {
      {"nothing", [](const std::string&) {}, false},
      {"a sibling of the file written",
       [](const std::string& r) { WriteFile(r + "/a/app/x", "x"); }, false},
      {"a sibling of a directory made",
       [](const std::string& r) { testsupport::MakeDirs(r + "/a/other"); }, false},
      {"the file rewritten in place",
       [](const std::string& r) { WriteFile(r + "/a/app/package.json", R"({"version":"2"})"); },
       true},
      {"a new file renamed over it",
       [](const std::string& r) {
         WriteFile(r + "/a/app/new.json", "{}");
         ASSERT_EQ(::rename((r + "/a/app/new.json").c_str(), (r + "/a/app/package.json").c_str()),
                   0);
       },
       true},
      {"the file removed",
       [](const std::string& r) { ASSERT_EQ(::unlink((r + "/a/app/package.json").c_str()), 0); },
       true},
      {"the file's mode changed",
       [](const std::string& r) {
         ASSERT_EQ(::chmod((r + "/a/app/package.json").c_str(), 0600), 0);
       },
       true},
      {"its directory exchanged for a staged one",
       [](const std::string& r) {
         WriteFile(r + "/a/staged/package.json", R"({"version":"2"})");
         ASSERT_EQ(exchange(r + "/a/app", r + "/a/staged"), 0);
       },
       true},
      {"a directory further up renamed away and back",
       [](const std::string& r) {
         ASSERT_EQ(::rename((r + "/a").c_str(), (r + "/b").c_str()), 0);
         ASSERT_EQ(::rename((r + "/b").c_str(), (r + "/a").c_str()), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir / "a/app/package.json";
    WriteFile(file, R"({"version":"1"})");
    util::PathWatch watch;
    ASSERT_TRUE(watch.Arm(file));
    EXPECT_TRUE(watch.Unchanged());
    c.change(dir.path());
    // The way runs through /tmp, where other tests make files at any time: an empty queue can be
    // asserted of no moment, only a queue that holds this case's own events.
    if (c.name != std::string("nothing")) {
      EXPECT_FALSE(watch.Quiet()) << "every event waits until read";
    }
    EXPECT_EQ(watch.Unchanged(), !c.counts);
    if (c.counts) {
      EXPECT_FALSE(watch.Quiet()) << "a change stays seen once read";
      EXPECT_FALSE(watch.Unchanged()) << "stays so until armed again";
    }
  }
}

TEST(PathWatchTest, AWayItCannotWatchIsNotArmed) {
  TempDir dir;
  WriteFile(dir / "real/package.json", "{}");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  util::PathWatch watch;
  EXPECT_FALSE(watch.Arm(dir / "link/package.json")) << "a link on the way";
  EXPECT_FALSE(watch.Arm(dir / "real/missing.json"));
  EXPECT_FALSE(watch.Arm(dir / "real")) << "not a regular file";
  EXPECT_FALSE(watch.Arm("real/package.json")) << "not absolute";
  EXPECT_FALSE(watch.Unchanged());
  EXPECT_TRUE(watch.Arm(dir / "real/package.json"));
  EXPECT_TRUE(watch.Unchanged());
}

}  // namespace
