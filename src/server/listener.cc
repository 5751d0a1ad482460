#include "server/listener.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "config/config.h"
#include "config/config_loader.h"
#include "server/middleware.h"
#include "status/agent_state.h"
#include "util/seams.h"
#include "util/strings.h"

namespace server {

std::unique_ptr<Router> NewListenerRouter() {
  SetReleaseMode();
  auto r = std::make_unique<Router>();
  r->Use(LogMiddleware());
  return r;
}

std::vector<std::string> ListenAddresses() {
  if (std::string host = util::ListenHostOverride(); !host.empty()) return {host};
  if (std::string host = util::TrimSpace(config::AppConfig()->ListenHost); !host.empty()) {
    return {host};
  }
  return {"127.0.0.1", "::1"};
}

util::Status Serve(Router& router, long long port, const std::string& name) {
  std::shared_ptr<std::atomic<unsigned long long>> requests = status::ListenerRequests(name);
  router.Use([requests](Context& c) {
    requests->fetch_add(1, std::memory_order_relaxed);
    c.Next();
  });
  if (port < 0 || port > 65535) {
    std::string error = fmt::format("listen tcp :{}: address :{}: invalid port", port, port);
    status::RecordListenFailed(name, port, error);
    return util::Status::Error(error);
  }
  // Run blocks while it serves, so a watcher notes the moment it accepts. It is joined before a
  // failure is recorded, so a late "listening" never hides the failure.
  std::atomic<bool> returned{false};
  std::thread watcher([&] {
    while (!returned.load() && !router.IsRunning()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!returned.load()) status::RecordListening(name, port);
  });
  util::Status st = router.Run(ListenAddresses(), static_cast<int>(port));
  returned = true;
  watcher.join();
  if (!st.ok()) status::RecordListenFailed(name, port, st.message());
  return st;
}

}  // namespace server
