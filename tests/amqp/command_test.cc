// mqCmdHandle in-process: which bodies shut down, on which host system, and what is reported.
// Every command goes to recording stand-ins first on PATH; the real shutdown is never reachable.
#include "amqp/command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "amqp_support.h"
#include "support/capture.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/testing.h"

namespace {

using testsupport::StandIns;

struct Case {
  const char* name = "";
  std::string body{};
  std::string os = "linux";
  std::vector<std::string> sudo{};      // recorded sudo calls
  std::vector<std::string> shutdown{};  // recorded Windows shutdown calls
  std::vector<std::string> logged{};    // standard error (the log) contains each
  std::string printed{};                // standard output, exactly
  bool quiet = false;                   // nothing at all on standard error
};

const Case kCases[] = {
    {.name = "ShutsDown",
     .body = R"({"status":"0"})",
     .sudo = {"[shutdown][-h][now]"},
     .logged = {"INFO - 收到关机指令"},
     .printed = "Shutdown command executed.\n"},
    {.name = "KeyCaseAndOtherKeysDoNotMatter",
     .body = R"({"Status":"0","other":1})",
     .sudo = {"[shutdown][-h][now]"},
     .logged = {"INFO - 收到关机指令"},
     .printed = "Shutdown command executed.\n"},
    {.name = "BlanksAroundTheDocument",
     .body = " \n{\"status\":\"0\"}\t",
     .sudo = {"[shutdown][-h][now]"},
     .printed = "Shutdown command executed.\n"},
    {.name = "NumberStatusIsAParseError",
     .body = R"({"status":0})",
     .logged = {"ERROR - json: cannot unmarshal number 0 into field status of type string\n"}},
    {.name = "EmptyBodyIsAParseError",
     .body = "",
     .logged = {"ERROR - unexpected end of JSON input\n"}},
    {.name = "TrailingGarbageIsAParseError", .body = R"({"status":"0"} x)", .logged = {"ERROR - "}},
    {.name = "OtherStatusIgnored", .body = R"({"status":"1"})", .quiet = true},
    {.name = "MissingStatusIgnored", .body = "{}", .quiet = true},
    {.name = "NullStatusIgnored", .body = R"({"status":null})", .quiet = true},
    {.name = "PaddedStatusIgnored", .body = R"({"status":" 0"})", .quiet = true},
    {.name = "DoubleZeroIgnored", .body = R"({"status":"00"})", .quiet = true},
    {.name = "WindowsPowersOff",
     .body = R"({"status":"0"})",
     .os = "windows",
     .shutdown = {"[/s][/f][/t][0]"},
     .logged = {"INFO - 收到关机指令", "INFO - 准备关机"}},
    {.name = "OtherSystemOnlyLogs",
     .body = R"({"status":"0"})",
     .os = "darwin",
     .logged = {"INFO - 收到关机指令"}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MqCmdHandleTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    standIns_.Add("sudo");
    standIns_.Add("shutdown");
    ::setenv("PATH", standIns_.Path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    util::SetOsNameForTesting(std::nullopt);
  }

  StandIns standIns_;
  std::string savedPath_;
};

TEST_P(MqCmdHandleTest, Handles) {
  const Case& c = GetParam();
  util::SetOsNameForTesting(c.os);
  std::string out, err;
  {
    testsupport::OutputCapture cap;
    amqp::mqCmdHandle(c.body);
    out = cap.Stop();
    err = cap.err();
  }
  EXPECT_EQ(standIns_.Calls("sudo"), c.sudo);
  EXPECT_EQ(standIns_.Calls("shutdown"), c.shutdown);
  for (const auto& line : c.logged) EXPECT_NE(err.find(line), std::string::npos) << err;
  if (c.quiet) {
    EXPECT_EQ(err, "");
  }
  if (c.logged.size() == 1 && c.logged[0].rfind("ERROR", 0) == 0) {
    // A parse failure is one line and nothing runs.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  EXPECT_EQ(out, c.printed);
}

INSTANTIATE_TEST_SUITE_P(Bodies, MqCmdHandleTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The failures of the shutdown command are console lines, never log lines, and the handler
// returns normally.
TEST(MqCmdHandleFailureTest, ReportsAFailingOrMissingSudoOnTheConsole) {
  testsupport::ScopedEnv path("PATH");
  testsupport::ScopedOverride os(util::SetOsNameForTesting, "linux");

  StandIns failing;
  failing.Add("sudo", 1);
  StandIns empty;  // a PATH with no sudo at all
  struct {
    std::string path;
    std::string printed;
  } cases[] = {
      {failing.dir(), "Error executing shutdown: exit status 1\n"},
      {empty.dir(),
       "Error executing shutdown: exec: \"sudo\": executable file not found in $PATH\n"},
  };
  for (const auto& c : cases) {
    path.Set(c.path);
    std::string out, err;
    {
      testsupport::OutputCapture cap;
      amqp::mqCmdHandle(R"({"status":"0"})");
      out = cap.Stop();
      err = cap.err();
    }
    EXPECT_EQ(out, c.printed);
    EXPECT_EQ(err.find("Error executing shutdown"), std::string::npos) << err;
  }
  EXPECT_EQ(failing.Calls("sudo"), std::vector<std::string>{"[shutdown][-h][now]"});
}

}  // namespace
