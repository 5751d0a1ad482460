// The worker pool's waiting scope, which the password checks rely on.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

// A job waiting in a WaitingScope leaves its place to the jobs behind it.
TEST(WorkerPoolTest, AJobWaitingItsTurnHoldsNoWorker) {
  http::internal::WorkerPool pool(1, std::chrono::seconds(3));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> waiting, ranBehind;
  ASSERT_TRUE(pool.Enqueue([&] {
    http::internal::WorkerPool::WaitingScope scope;
    waiting.set_value();
    released.wait();
  }));
  waiting.get_future().wait();
  ASSERT_TRUE(pool.Enqueue([&] { ranBehind.set_value(); }));
  // Would block for ever if the waiting job held the pool's one worker.
  ranBehind.get_future().wait();
  release.set_value();
  pool.Shutdown();
}

}  // namespace
