#include "server/maintenance.h"

#include <optional>
#include <thread>

#include "business/meetlog.h"
#include "business/registration.h"
#include "business/update.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/trusted_hosts.h"
#include "server/launch_api.h"
#include "status/agent_state.h"
#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/url.h"

namespace server {

namespace {

constexpr auto kCycleWait = std::chrono::seconds(300);

// One pass's check of the platform addresses against the trusted hosts. updateurl.txt may have
// been written by any page before launch requests were checked, so the address is judged when it
// is used, not when it was stored.
class PlatformGate {
 public:
  PlatformGate() : trusted_(config::TrustedHostSet::Of(*config::AppConfig())) {}

  // Whether the address's host is trusted; unknown while no trusted host is configured.
  std::optional<bool> Trusts(const std::string& address) const {
    if (trusted_.empty()) return std::nullopt;
    return trusted_.ContainsHostOf(address);
  }

  // The address, or empty text (which both duties treat as "no platform") when its host is not
  // trusted. With no trusted host configured nothing is trusted, whatever the address. The first
  // refusal of a pass is logged, with the host when one was refused.
  std::string Admit(const std::string& address) {
    if (!trusted_.empty() && (address.empty() || trusted_.ContainsHostOf(address))) return address;
    if (!logged_) {
      if (trusted_.empty()) {
        LOG_WARNING("未配置受信任的平台主机，本轮不做客户端日志上传和客户端更新");
      } else {
        LOG_WARNING("平台地址的主机不受信任，本轮不做客户端日志上传和客户端更新: {}",
                    config::ShownRefusedHost(address));
      }
      logged_ = true;
    }
    return std::string();
  }

 private:
  config::TrustedHostSet trusted_;
  bool logged_ = false;
};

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
    PlatformGate gate;
    status::RecordPlatformHost(address, gate.Trusts(address));
    // The client's logs are under the configuration directory of whoever last started it.
    business::GetUploadLogInfo(gate.Admit(address), ReloadClientUser());
    business::AutoUpdateMeet(gate.Admit(CurrentPlatformAddress()));
  }
}

}  // namespace server
