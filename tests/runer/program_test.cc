#include "runer/program.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace runer {
namespace {

// Workers run for the life of the process, so Start must hand them off and return at once.
TEST(ProgramTest, StartReturnsWhileEveryWorkerKeepsRunningOnItsOwnThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::thread::id> ran;
  auto worker = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ran.push_back(std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  {
    Program program({worker, worker, worker, worker});
    EXPECT_TRUE(program.Start("Oriqsteward").ok());
  }  // the program object may go before the workers do
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() == 4; }));
  for (const auto& id : ran) EXPECT_NE(id, std::this_thread::get_id());
  // Four workers blocked at the same time: each had a thread of its own.
  std::vector<std::thread::id> sorted = ran;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  release = true;
  cv.notify_all();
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
