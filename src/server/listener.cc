#include "server/listener.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>

#include "config/config.h"
#include "config/config_loader.h"
#include "http/middleware.h"
#include "server/guard.h"
#include "status/agent_state.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/seams.h"
#include "util/strings.h"

namespace server {

namespace {

util::Mutex g_servingMu;

// The routers Serve is running, by listener name.
std::map<std::string, http::Router*>& serving() REQUIRES(g_servingMu) {
  static auto* routers = new std::map<std::string, http::Router*>;
  return *routers;
}

// Keeps the router findable by StopListener while Serve runs.
class ServingEntry {
 public:
  ServingEntry(const std::string& name, http::Router& router) : name_(name) {
    util::MutexLock lock(&g_servingMu);
    serving()[name_] = &router;
  }
  ~ServingEntry() {
    util::MutexLock lock(&g_servingMu);
    serving().erase(name_);
  }
  ServingEntry(const ServingEntry&) = delete;
  ServingEntry& operator=(const ServingEntry&) = delete;

 private:
  std::string name_;
};

}  // namespace

std::unique_ptr<http::Router> NewListenerRouter() {
  http::SetReleaseMode();
  auto r = std::make_unique<http::Router>();
  r->Use(guard::Listener());
  // Read per request: the settings pages may change it at any time.
  r->Use(http::LogMiddleware([] {
    std::shared_ptr<const config::Config> cfg = config::AppConfig();
    return std::shared_ptr<const std::string>(cfg, &cfg->AllowHeaders);
  }));
  return r;
}

std::vector<std::string> ListenAddresses() {
  if (std::string host = util::ListenHostOverride(); !host.empty()) return {host};
  if (std::string host = util::TrimSpace(config::AppConfig()->ListenHost); !host.empty()) {
    return {host};
  }
  return {"127.0.0.1", "::1"};
}

util::Status Serve(http::Router& router, long long port, const std::string& name,
                   const std::function<void(const util::Status&)>& failed) {
  std::shared_ptr<std::atomic<unsigned long long>> requests = status::ListenerRequests(name);
  router.Use([requests](http::Context& c) {
    requests->fetch_add(1, std::memory_order_relaxed);
    c.Next();
  });
  if (port < 0 || port > 65535) {
    std::string error = fmt::format("listen tcp :{}: address :{}: invalid port", port, port);
    status::RecordListenFailed(name, port, error);
    return util::Status::Error(error);
  }
  ServingEntry entry(name, router);
  std::string lastError;
  for (;;) {
    util::Status st = router.Listen(ListenAddresses(), static_cast<int>(port));
    if (st.ok()) {
      int bound = router.BoundPort();
      status::RecordListening(name, bound);
      if (!lastError.empty()) LOG_INFO("{} 监听已恢复,端口：{}", name, bound);
      router.Wait();
      st = util::Status::Error(util::Code::kCancelled, "server stopped");
    }
    if (st.code() == util::Code::kCancelled) {
      status::RecordListenFailed(name, port, st.message());
      return st;
    }
    // Listen fails, short of a Stop, only when the addresses cannot be bound.
    status::RecordListenFailed(name, port, st.message() + " (retrying)");
    if (st.message() != lastError) {
      if (failed) failed(st);
      lastError = st.message();
    }
    util::SleepFor(kListenRetry);
  }
}

void StartListener(const ListenerPlan& plan) {
  auto start = [&plan] {
    std::unique_ptr<http::Router> r = NewListenerRouter();
    util::Status st = plan.setUp(*r);
    if (!st.ok()) throw std::runtime_error(st.message());
    long long port = (*config::AppConfig()).*plan.port;
    LOG_INFO("{}{}", plan.started, port);
    if (plan.beforeServe) plan.beforeServe();
    // While it retries, a failure is told with the same lines the worker's end writes.
    auto failed = [&plan](const util::Status& failure) {
      LOG_ERROR("{}{}", plan.failed, failure.message());
      if (plan.recovers) LOG_ERROR("err:{}", failure.message());
    };
    st = Serve(*r, port, plan.name, failed);
    if (!st.ok()) failed(st);
  };
  if (!plan.recovers) return start();
  try {
    start();
  } catch (const std::exception& e) {
    LOG_ERROR("err:{}", e.what());
  } catch (...) {
    LOG_ERROR("err:{}", "unknown failure");
  }
}

void StopListener(const std::string& name) {
  util::MutexLock lock(&g_servingMu);
  auto it = serving().find(name);
  if (it != serving().end()) it->second->Stop();
}

}  // namespace server
