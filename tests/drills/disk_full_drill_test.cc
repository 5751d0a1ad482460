// Drill: the disk holding the installation root fills up while the agent runs, and the settings
// page saves config.json. The root is a 1 MiB tmpfs filled to the last block. Each save must fail
// cleanly: the reply is empty (the page is not rendered from a file that was not written), the
// console says why, config.json stays as it was byte for byte, and neither a temporary file nor a
// descriptor is left behind. Once space is freed the next save goes through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "drill_support.h"
#include "support/admin_account.h"
#include "support/http_client.h"
#include "support/small_disk.h"
#include "support/support.h"

namespace {

using std::chrono::seconds;

constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr int kFailedSaves = 20;

using testsupport::SmallDisk;

std::vector<std::string> temporaries(const std::string& root) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (name.rfind("config.json.tmp-", 0) == 0) found.push_back(name);
  }
  return found;
}

TEST(DiskFullDrill, SavingTheSettingsOnAFullDiskFailsCleanly) {
  testsupport::TempDir base;
  SmallDisk disk(base / "root");
  if (!disk.mounted()) {
    GTEST_SKIP() << "cannot mount a 1 MiB tmpfs here (" << std::strerror(disk.error())
                 << "); a file-size limit is no substitute: the agent does not ignore SIGXFSZ";
  }
  const std::string root = base / "root";
  drills::DrillAgent agent(root, R"("tokenid":"tid-before","tokenkey":"tk-before")");
  agent.Start();
  const std::string config = root + "/config.json";

  testsupport::HttpClient cli(agent.webPort());
  cli.SetTimeout(std::chrono::seconds(30));
  cli.SetDefaultHeaders(testsupport::AdminHeaders());
  auto save = [&](const std::string& tokenid) {
    return cli.Post("/updateConf",
                    "serverport=" + std::to_string(agent.serverPort()) +
                        "&webport=" + std::to_string(agent.webPort()) + "&tokenid=" + tokenid +
                        "&tokenkey=&version=1.0&admingroup=sudo&" + testsupport::kSettingsNumbers,
                    kForm);
  };
  // A save on the free disk first: the paths the drill drives are warm when idle is measured.
  auto warm = save("tid-warm");
  ASSERT_TRUE(warm);
  ASSERT_EQ(warm->status, 200);
  ASSERT_NE(testsupport::ReadFile(config).find("tid-warm"), std::string::npos);
  const std::string kept = testsupport::ReadFile(config);
  const long idleRss = agent.RssKiB();
  const long idleFds = agent.OpenFds();

  disk.Fill(root + "/filler");
  if (::testing::Test::HasFatalFailure()) return;
  for (int i = 0; i < kFailedSaves; ++i) {
    auto res = save("tid-full-" + std::to_string(i));
    ASSERT_TRUE(res) << i;
    // The failure is said on the page, naming the file and the cause.
    EXPECT_EQ(res->status, 500) << i;
    EXPECT_NE(res->body.find(config), std::string::npos) << i;
    EXPECT_NE(res->body.find("No space left on device"), std::string::npos) << i;
  }
  EXPECT_EQ(drills::Count(agent.Stdout(), "Error writing JSON to file: write " + config + ".tmp-"),
            kFailedSaves)
      << agent.Stdout();
  EXPECT_EQ(drills::Count(agent.Stdout(), ": No space left on device\n"), kFailedSaves);
  EXPECT_EQ(testsupport::ReadFile(config), kept);
  EXPECT_TRUE(temporaries(root).empty());
  EXPECT_TRUE(agent.AnswersTest());
  EXPECT_TRUE(testsupport::WaitFor([&] { return agent.OpenFds() <= idleFds; }, seconds(10)))
      << agent.OpenFds() << " descriptors open, " << idleFds << " before";

  // Space again: the next save is written whole and the page is rendered.
  std::filesystem::remove(root + "/filler");
  auto res = save("tid-after");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("tid-after"), std::string::npos);
  EXPECT_NE(testsupport::ReadFile(config).find("\"tokenid\":\"tid-after\""), std::string::npos);
  EXPECT_NE(testsupport::ReadFile(config).find("\"tokenkey\":\"tk-before\""), std::string::npos);
  EXPECT_TRUE(temporaries(root).empty());

  agent.ExpectBackNearIdle(idleRss);
}

}  // namespace
