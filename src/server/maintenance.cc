#include <thread>

#include "business/business.h"
#include "server/launch_api.h"
#include "server/workers.h"
#include "util/seams.h"

namespace server {

namespace {

constexpr auto kCycleWait = std::chrono::seconds(300);

}  // namespace

void StartUpServer() {
  std::thread(StartHttpServer).detach();
  for (;;) {
    business::UploadDevice();
    util::SleepFor(kCycleWait);
    // The lock is held only for the file read, never during the platform calls, so launch
    // requests are not held up by a long upload or update.
    std::string address = ReloadPlatformAddress();
    business::GetUploadLogInfo(address);
    business::AutoUpdateMeet(CurrentPlatformAddress());
  }
}

}  // namespace server
