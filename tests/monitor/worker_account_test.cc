#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "monitor/worker_process.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/seams.h"
#include "util/testing.h"

namespace {

// A root monitor drops its worker only where the worker can walk into the installation root:
// one below a directory closed to others (a build tree in /root) keeps the worker as root and says
// which directory stands in the way.
TEST(WorkerAccountTest, ARootTheWorkerCannotEnterKeepsItUnseparatedAndNamesTheDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root monitor drops its worker";
  if (::getpwnam(util::WorkerUserName().c_str()) == nullptr) GTEST_SKIP() << "no worker user";
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string closed = dir / "home";
  testsupport::MakeDirs(closed + "/build");
  struct Case {
    const char* name;
    mode_t mode;
    bool separated;
  } cases[] = {
      {"open to look into", 0755, true},
      {"searchable only", 0711, true},
      {"closed to others", 0700, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(closed.c_str(), c.mode), 0);
    testsupport::ScopedOverride root(util::SetInstallRootForTesting, closed + "/build");
    monitor::WorkerAccount a = monitor::ChooseWorkerAccount();
    EXPECT_EQ(a.separated, c.separated);
    if (c.separated) {
      EXPECT_NE(a.uid, 0u);
      EXPECT_TRUE(a.why.empty()) << a.why;
    } else {
      EXPECT_EQ(a.uid, 0u);
      EXPECT_NE(a.why.find(closed), std::string::npos) << a.why;
    }
  }
}

}  // namespace
