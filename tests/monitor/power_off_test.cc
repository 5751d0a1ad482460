// The monitor's power-off: the host's own command, found through PATH (recording stand-ins here),
// and a reply that says how it went.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "monitor/handlers.h"
#include "support/capture.h"
#include "support/support.h"
#include "util/testing.h"

namespace monitor {
namespace {

class PowerOffHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    savedPath_ = p ? p : "";
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    util::SetOsNameForTesting(std::nullopt);
  }
  std::string savedPath_;
};

TEST_F(PowerOffHandlerTest, RunsTheHostsCommandAndSaysHowItWent) {
  struct Case {
    const char* os;
    int status;  // the stand-ins' exit status
    util::Code code;
    std::string message;
    std::vector<std::string> sudo, shutdown;
  } cases[] = {
      {"linux", 0, util::Code::kOk, "", {"[shutdown][-h][now]"}, {}},
      {"linux", 1, util::Code::kUnknown, "exit status 1", {"[shutdown][-h][now]"}, {}},
      {"windows", 0, util::Code::kOk, "", {}, {"[/s][/f][/t][0]"}},
      {"windows", 2, util::Code::kUnknown, "exit status 2", {}, {"[/s][/f][/t][0]"}},
      {"darwin", 0, util::Code::kRefused, "no power-off on darwin", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + std::to_string(c.status));
    testsupport::StandIns standIns;
    standIns.Add("sudo", c.status);
    standIns.Add("shutdown", c.status);
    // Only the stand-ins are on PATH, so the real command can never be found.
    ::setenv("PATH", standIns.dir().c_str(), 1);
    util::SetOsNameForTesting(c.os);
    Reply reply;
    testsupport::OutputCapture quiet;
    HandlePowerOff(WorkerIdentity{::getpid(), ::getuid(), ::getgid(), false}, PowerOff{}, &reply);
    quiet.Stop();
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.message, c.message);
    EXPECT_EQ(standIns.Calls("sudo"), c.sudo);
    EXPECT_EQ(standIns.Calls("shutdown"), c.shutdown);
  }
}

}  // namespace
}  // namespace monitor
