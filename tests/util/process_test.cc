// Long-lived programs started to outlive the agent: through a recording systemd-run stand-in
// where systemd runs, directly where it does not or where systemd-run is missing.
#include "util/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/scoped_override.h"
#include "support/support.h"
#include "util/seams.h"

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
      {"systemd", true, true, {"[--scope][--collect][--quiet][--][client][room 1][]"}},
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

    ASSERT_TRUE(StartOutliving("client", {"room 1", ""}).ok()) << c.name;
    EXPECT_TRUE(testsupport::WaitFor([&] { return !standIns.Calls("client").empty(); })) << c.name;

    EXPECT_EQ(standIns.Calls("client"), std::vector<std::string>{"[room 1][]"}) << c.name;
    EXPECT_EQ(standIns.Calls("systemd-run"), c.scopeCalls) << c.name;
  }
}

}  // namespace
}  // namespace util
