#include <thread>

#include "business/business.h"
#include "server/launch_api.h"
#include "server/workers.h"
#include "status/agent_state.h"
#include "util/seams.h"

namespace server {

namespace {

constexpr auto kCycleWait = std::chrono::seconds(300);

}  // namespace

void StartUpServer() {
  std::thread(StartHttpServer).detach();
  for (;;) {
    business::UploadDevice();
    status::RecordMaintenancePass(util::TimerLength(kCycleWait));
    util::SleepFor(kCycleWait);
    // The lock is held only for the file read, never during the platform calls, so launch
    // requests are not held up by a long upload or update.
    std::string address = ReloadPlatformAddress();
    // Trust is not judged here yet: the trusted-host check of the maintenance cycle (config key
    // "trustedhosts" and the hosts of RegisterUrl/UploadUrl/TransferUrl) is to feed this value.
    status::RecordPlatformHost(address, /*trusted=*/std::nullopt);
    business::GetUploadLogInfo(address);
    business::AutoUpdateMeet(CurrentPlatformAddress());
  }
}

}  // namespace server
