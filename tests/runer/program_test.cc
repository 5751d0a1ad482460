#include "runer/program.h"
#include "config/testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "support/capture.h"

namespace runer {
namespace {

// Workers run for the life of the process, so Start must hand them off and return at once.
TEST(ProgramTest, StartReturnsWhileEveryWorkerKeepsRunningOnItsOwnThread) {
  // Shared with the detached workers, which may still be waking up when the test ends.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::thread::id> ran;
  };
  auto state = std::make_shared<State>();
  auto worker = [state] {
    std::unique_lock<std::mutex> lock(state->mu);
    state->ran.push_back(std::this_thread::get_id());
    state->cv.notify_all();
    state->cv.wait(lock, [&] { return state->release; });
  };
  {
    Program program({worker, worker, worker, worker});
    EXPECT_TRUE(program.Start("Oriqsteward").ok());
  }  // the program object may go before the workers do
  std::unique_lock<std::mutex> lock(state->mu);
  ASSERT_TRUE(
      state->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state->ran.size() == 4; }));
  for (const auto& id : state->ran) EXPECT_NE(id, std::this_thread::get_id());
  // Four workers blocked at the same time: each had a thread of its own.
  std::vector<std::thread::id> sorted = state->ran;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  state->release = true;
  state->cv.notify_all();
}

// Start-up warnings name what an administrator switched on: listening beyond this computer.
TEST(ProgramTest, StartWarnsOfAListenhost) {
  for (const char* listenhost : {"", "0.0.0.0"}) {
    config::Config cfg = config::NewConfig();
    cfg.ListenHost = listenhost;
    config::SetAppConfigForTesting(cfg);
    testsupport::LogCapture log;
    Program program(std::vector<std::function<void()>>{});
    ASSERT_TRUE(program.Start("Oriqsteward").ok());
    EXPECT_EQ(log.Text().find("监听地址为 0.0.0.0") != std::string::npos, *listenhost != '\0');
  }
  config::SetAppConfigForTesting(config::NewConfig());
}

// Without updatekey the package's host is the only check on an update: every start says so.
TEST(ProgramTest, StartSaysWhenUpdatesAreNotSignatureChecked) {
  // A malformed key is no reason for the warning: it refuses updates rather than skip the check.
  for (const char* key : {"", "typo"}) {
    config::Config cfg = config::NewConfig();
    cfg.UpdateKey = key;
    config::SetAppConfigForTesting(cfg);
    testsupport::LogCapture log;
    Program program(std::vector<std::function<void()>>{});
    ASSERT_TRUE(program.Start("Oriqsteward").ok());
    EXPECT_EQ(
        log.Text().find("WARNING - 未配置updatekey，客户端更新包不做签名校验") != std::string::npos,
        *key == '\0');
  }
  config::SetAppConfigForTesting(config::NewConfig());
}

TEST(ProgramDeathTest, StopLogsAndEndsTheProcessWithStatusZero) {
  EXPECT_EXIT(
      {
        Program program(std::vector<std::function<void()>>{});
        (void)program.Start("Oriqsteward");
        program.Stop("Oriqsteward");
      },
      ::testing::ExitedWithCode(0), "INFO - Oriqsteward Start\n.*INFO - Stop Oriqsteward\n");
}

}  // namespace
}  // namespace runer
