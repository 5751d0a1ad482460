// An update due while the meeting client runs: staged, replaced by a newer one, and put in place
// by the first pass after the client has closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>

#include "monitor/client_install.h"
#include "status/agent_state.h"
#include "support/stand_in_client.h"
#include "update_fixture.h"

namespace business {
namespace {

using monitor::PreviousDirectory;
using monitor::StagingDirectory;
using ::testing::HasSubstr;
using testsupport::StandInClient;

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class WaitingUpdateTest : public UpdateStatusTest {
 protected:
  std::string Outcome() {
    return status::Snapshot()["maintenance"]["update"]["outcome"].get<std::string>();
  }
};

// While the client runs the update is staged, not exchanged; a newer package replaces the staged
// one; the first pass after the client has closed puts it in place.
TEST_F(WaitingUpdateTest, UpdateWaitsForTheRunningClient) {
  StandInClient client(meeting_client::ClientProgramFor(false));
  ASSERT_NE(client.pid(), 0);
  ASSERT_EQ(meeting_client::RunningClientProcess(), client.pid());
  answer_ = DueAnswer();
  Run(PlatformAddress());
  EXPECT_EQ(Outcome(), "staged, waiting for the meeting client to close");
  EXPECT_THAT(err_, HasSubstr("客户端更新已暂存"));
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
  EXPECT_EQ(ReadFile(StagingDirectory(appDir_) + "/a.txt"), "new a");

  {
    std::lock_guard<std::mutex> lock(mu_);
    package_ = makeZip(scratch_, {{"a.txt", "newer a"}});
  }
  Run(PlatformAddress());
  EXPECT_EQ(Outcome(), "staged, waiting for the meeting client to close");
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
  EXPECT_EQ(ReadFile(StagingDirectory(appDir_) + "/a.txt"), "newer a");
  EXPECT_FALSE(exists(StagingDirectory(appDir_) + "/sub"));

  client.End();
  answer_ = Answer(R"({"attachsize":"0"})");  // the platform has nothing more to offer
  Run(PlatformAddress());
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "newer a");
  EXPECT_EQ(ReadFile(appDir_ + "/keep.txt"), "kept");
  EXPECT_EQ(ReadFile(PreviousDirectory(appDir_) + "/a.txt"), "old a");
  EXPECT_FALSE(exists(StagingDirectory(appDir_)));
  EXPECT_EQ(Outcome(), "updated to 3.2.1");
  EXPECT_THAT(err_, HasSubstr("INFO - 更新成功"));
}

}  // namespace
}  // namespace business
