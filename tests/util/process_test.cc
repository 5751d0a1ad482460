// Long-lived programs started to outlive the agent: through a recording systemd-run stand-in
// where systemd runs, directly where it does not or where systemd-run is missing. Programs
// started for a user: their ids, groups and environment, whichever way they are started.
#include "util/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/scoped_override.h"
#include "support/support.h"
#include "util/testing.h"

namespace util {
namespace {

using testsupport::StandIns;

TEST(StartOutlivingTest, RunsInAScopeOfItsOwnOnlyWhereSystemdRuns) {
  struct Case {
    const char* name;
    bool systemd;
    bool systemdRunOnPath;
    std::vector<std::string> scopeCalls;
  };
  const std::vector<Case> cases = {
      {"systemd",
       true,
       true,
       {"[--scope][--collect][--quiet][--description=oriqsteward: test][--][client][room 1][]"}},
      {"no systemd", false, true, {}},
      {"systemd-run missing", true, false, {}},
  };
  for (const Case& c : cases) {
    StandIns standIns;
    standIns.Add("client");
    // Without systemd-run: PATH is the stand-ins' directory alone (never the system's, where the
    // real one may be), with the stand-in removed.
    if (!c.systemdRunOnPath) {
      ASSERT_EQ(std::remove((standIns.dir() + "/systemd-run").c_str()), 0);
    }
    testsupport::ScopedEnv path("PATH", c.systemdRunOnPath ? standIns.Path() : standIns.dir());
    testsupport::ScopedOverride systemd(SetSystemdRunningForTesting, c.systemd);

    ASSERT_TRUE(StartOutliving("client", {"room 1", ""}, "oriqsteward: test").ok()) << c.name;
    EXPECT_TRUE(testsupport::WaitFor([&] { return !standIns.Calls("client").empty(); })) << c.name;

    EXPECT_EQ(standIns.Calls("client"), std::vector<std::string>{"[room 1][]"}) << c.name;
    EXPECT_EQ(standIns.Calls("systemd-run"), c.scopeCalls) << c.name;
  }
}

using ::testing::HasSubstr;
using ::testing::Not;

// A program that writes who it runs as, whether the agent's descriptor `leaked` is open in it, and
// its environment, to <out>/who (renamed into place, so a reader never sees half of it).
class WhoAmI {
 public:
  explicit WhoAmI(int leaked) {
    // Another user must reach the program and write its record.
    ::chmod(bin_.path().c_str(), 0755);
    ::chmod(out_.path().c_str(), 01777);
    std::string fd = std::to_string(leaked);
    testsupport::WriteFile(bin_ / "whoami-standin",
                           "#!/bin/sh\n{ echo \"uid=$(id -u) gid=$(id -g) groups=$(id -G)\"\n"
                           "[ -e /proc/self/fd/" +
                               fd + " ] && echo \"fd " + fd +
                               " inherited\"\n"
                               "env; } > " +
                               out_.path() + "/.who.$$\nmv " + out_.path() + "/.who.$$ " +
                               out_.path() + "/who\n",
                           0755);
  }
  std::string Program() const { return bin_ / "whoami-standin"; }
  std::string Dir() const { return bin_.path(); }
  std::string Record() const {
    if (!testsupport::WaitFor([&] { return ::access((out_ / "who").c_str(), F_OK) == 0; })) {
      return "";
    }
    return testsupport::ReadFile(out_ / "who");
  }

 private:
  testsupport::TempDir bin_, out_;
};

TEST(StartAsUserTest, TheProgramRunsWithTheIdentitysIdsGroupsAndEnvironmentOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start programs as another user";
  // A descriptor of the agent that is not close-on-exec: it must not reach the program either.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  testsupport::ScopedEnv marker("ORIQ_AGENT_ONLY", "agent");
  const Identity user{65534,
                      65534,
                      {65534, 4},
                      {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "USER=nobody", "DISPLAY=:9"}};
  enum Way { kDetached, kOutlivingWithSystemd, kOutlivingWithout };
  for (Way way : {kDetached, kOutlivingWithSystemd, kOutlivingWithout}) {
    SCOPED_TRACE(way);
    WhoAmI who(leaked);
    StandIns standIns;
    testsupport::ScopedEnv path("PATH", standIns.Path());
    testsupport::ScopedOverride systemd(SetSystemdRunningForTesting, way == kOutlivingWithSystemd);
    Status st = way == kDetached ? StartDetached(who.Program(), {"x"}, &user)
                                 : StartOutliving(who.Program(), {"x"}, "oriqsteward: test", &user);
    ASSERT_TRUE(st.ok()) << st.message();
    std::string record = who.Record();
    EXPECT_THAT(record, HasSubstr("uid=65534 gid=65534 groups=65534 4\n"));
    EXPECT_THAT(record, HasSubstr("\nDISPLAY=:9\n"));
    EXPECT_THAT(record, HasSubstr("\nHOME=/nonexistent\n"));
    EXPECT_THAT(record, HasSubstr("\nUSER=nobody\n"));
    EXPECT_THAT(record, Not(HasSubstr("ORIQ_AGENT_ONLY")));
    EXPECT_THAT(record, Not(HasSubstr("inherited")));
    if (way == kOutlivingWithSystemd) {
      // systemd-run itself runs as the agent, so it can ask the service manager for the scope.
      EXPECT_EQ(standIns.Calls("systemd-run"),
                std::vector<std::string>{"[--scope][--collect][--quiet][--description=oriqsteward: "
                                         "test][--uid=65534][--gid=65534][--][" +
                                         who.Program() + "][x]"});
      EXPECT_EQ(testsupport::ReadFile(standIns.dir() + "/systemd-run.uids"), "0\n");
    } else {
      EXPECT_TRUE(standIns.Calls("systemd-run").empty());
    }
  }
  ::close(leaked);
}

TEST(StartAsUserTest, FailuresToStartAreReportedAsWithoutAnIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start programs as another user";
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  testsupport::WriteFile(dir / "rootonly", "#!/bin/sh\nexit 0\n", 0700);
  const Identity user{65534, 65534, {65534}, {"PATH=" + dir.path()}};
  struct Case {
    std::string program, error;
  } cases[] = {
      {"not-there", "exec: \"not-there\": executable file not found in $PATH"},
      {dir / "not-there", "fork/exec " + (dir / "not-there") + ": no such file or directory"},
      {dir / "rootonly", "fork/exec " + (dir / "rootonly") + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    Status st = StartDetached(c.program, {}, &user);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.error);
  }
}

}  // namespace
}  // namespace util
