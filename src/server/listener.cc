#include "server/listener.h"

#include <fmt/format.h>

#include "server/middleware.h"
#include "util/seams.h"

namespace server {

std::unique_ptr<Router> NewListenerRouter() {
  SetReleaseMode();
  auto r = std::make_unique<Router>();
  r->Use(LogMiddleware());
  return r;
}

util::Status Serve(Router& router, long long port) {
  if (port < 0 || port > 65535) {
    return util::Status::Error(
        fmt::format("listen tcp :{}: address :{}: invalid port", port, port));
  }
  return router.Run(util::ListenHost(), static_cast<int>(port));
}

}  // namespace server
