// Every test executable talks to a monitor of its own, inside the test process, before its first
// test runs: code under test that asks the monitor takes the real channel and handlers.
#include <gtest/gtest.h>

#include "monitor/in_process.h"

namespace {

class InProcessMonitor : public ::testing::Environment {
 public:
  void SetUp() override { monitor::ServeInProcess(); }
};

[[maybe_unused]] ::testing::Environment* const kMonitor =
    ::testing::AddGlobalTestEnvironment(new InProcessMonitor);

}  // namespace
