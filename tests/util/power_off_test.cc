#include "util/power_off.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/support.h"

namespace {

using testing::HasSubstr;

class PowerOffTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    // getenv gives null for an unset variable and a std::string must not be built from null, so an
    // unset PATH is restored as an empty one.
    savedPath_ = p ? p : "";
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }
  // Only the stand-ins are on PATH, so the real command can never be found.
  void UseOnly(const testsupport::StandIns& s) { ::setenv("PATH", s.dir().c_str(), 1); }

  std::string savedPath_;
};

TEST_F(PowerOffTest, RunsShutdownWithItsFourArguments) {
  testsupport::StandIns standins;
  standins.Add("shutdown", 0);
  UseOnly(standins);
  testsupport::OutputCapture cap;
  (void)util::ExecWinPowerOff();
  cap.Stop();
  std::string err = cap.err();
  EXPECT_EQ(std::vector<std::string>{"[/s][/f][/t][0]"}, standins.Calls("shutdown"));
  EXPECT_THAT(err, testing::Not(HasSubstr("Error shutdown")));
}

TEST_F(PowerOffTest, FailureIsLoggedWithTheErrorRightAfterTheText) {
  testsupport::StandIns failing;
  failing.Add("shutdown", 3);
  testsupport::StandIns empty;
  struct Case {
    const testsupport::StandIns* standins;
    std::string line;
  } cases[] = {
      {&failing, "ERROR - Error shutdown:exit status 3\n"},
      {&empty, "ERROR - Error shutdown:exec: \"shutdown\": executable file not found in $PATH\n"},
  };
  for (const auto& c : cases) {
    UseOnly(*c.standins);
    testsupport::OutputCapture cap;
    (void)util::ExecWinPowerOff();
    cap.Stop();
    EXPECT_THAT(cap.err(), HasSubstr(c.line));
  }
  EXPECT_EQ(1u, failing.Calls("shutdown").size());
}

}  // namespace
