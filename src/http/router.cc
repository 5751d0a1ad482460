// The router's API and its set-up of the transport: the request is routed, its body decoded, the
// chain run and the reply handed back.
#include "http/router.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>

#include "http/context.h"
#include "http/default_stack.h"
#include "http/form.h"
#include "http/render.h"
#include "http/transport.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace http {

namespace {

std::atomic<bool> g_release_mode{false};

struct Route {
  HandlerFunc handler;
  WaitMode wait = kNoWait;
  HandlerFunc busy;
  BodySize body = kLargeBody;
};

size_t bodyBytesOf(const Limits& limits, BodySize body) {
  switch (body) {
    case kSettingsBody:
      return limits.settingsBodyBytes;
    case kCommandBody:
      return limits.commandBodyBytes;
    case kLargeBody:
      break;
  }
  return limits.bodyBytes;
}

// The end of the chain of a request whose declared body is larger than its route takes: the
// transport's own refusal, written through the context so the middleware sees it.
void tooLarge(Context& c) {
  internal::Reply r = internal::Refusal(413);
  c.Data(r.status, "text/plain", std::move(r.body));
}

internal::WorkClass workClassOf(WaitMode wait) {
  switch (wait) {
    case kMayWait:
      return internal::WorkClass::kGeneral;
    case kWaitsOnLogin:
      return internal::WorkClass::kLogin;
    case kSavesSettings:
      return internal::WorkClass::kSave;
    case kWaitsOnPlatform:
      return internal::WorkClass::kPlatform;
    case kNoWait:
      break;
  }
  return internal::WorkClass::kInline;
}

}  // namespace

struct Router::Impl {
  std::vector<HandlerFunc> middleware;
  std::map<std::string, std::unordered_map<std::string, Route>> routes;  // method -> path
  internal::Templates templates;
  Limits limits;

  util::Mutex runMu;
  std::unique_ptr<internal::Transport> transport GUARDED_BY(runMu);  // from Listen to Wait's end
  bool stopRequested GUARDED_BY(runMu) = false;

  const Route* find(const internal::Request& req) const {
    auto byMethod = routes.find(req.method);
    if (byMethod == routes.end()) return nullptr;
    auto route = byMethod->second.find(req.path);
    return route == byMethod->second.end() ? nullptr : &route->second;
  }

  internal::Dispatcher dispatcher() const {
    return {[this](internal::Request& req, internal::Reply* reply, internal::Answer kind) {
              serveRequest(req, reply, kind);
            },
            [this](const internal::Request& req) {
              // A body for no route is read by no one.
              const Route* r = find(req);
              if (r == nullptr)
                return internal::RouteFacts{internal::WorkClass::kInline, limits.commandBodyBytes};
              return internal::RouteFacts{workClassOf(r->wait), bodyBytesOf(limits, r->body)};
            }};
  }

  void serveRequest(internal::Request& req, internal::Reply* reply, internal::Answer kind) const;
};

void Router::Impl::serveRequest(internal::Request& req, internal::Reply* reply,
                                internal::Answer kind) const {
  static const HandlerFunc kTooLarge = tooLarge;
  bool busy = kind == internal::Answer::kBusy;
  internal::Fields fields;
  if (!req.body.empty()) {
    const std::string& type = req.Header("Content-Type");
    if (util::EqualFoldAscii(internal::MediaType(type), "multipart/form-data")) {
      if (!internal::ParseMultipart(type, req.body, limits.formFields, &fields)) {
        *reply = internal::Refusal(400);
        return;
      }
      // The parts are the body's content; handlers read them through PostForm.
      req.body.clear();
    }
  }
  const Route* route = find(req);
  if (busy && (route == nullptr || !route->busy)) {
    *reply = internal::Refusal(503);
    return;
  }
  internal::Chain chain;
  for (const auto& m : middleware) chain.push_back(&m);
  bool refused = kind == internal::Answer::kTooLarge;
  if (refused) {
    chain.push_back(&kTooLarge);
  } else if (route != nullptr) {
    chain.push_back(busy ? &route->busy : &route->handler);
  }
  internal::ContextImpl c(templates, req, std::move(fields));
  try {
    c.Run({chain.data(), chain.size()}, route == nullptr && !refused);
  } catch (...) {
    // Last line of defence: a failure outside the recovery step still gets a bare 500.
    c.ReplaceWithFailure();
  }
  c.TakeReply(reply);
}

Router::Router() : impl_(std::make_unique<Impl>()) {
  if (!g_release_mode.load()) {
    util::WriteStdout(
        "[HTTP-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
        "production.\n");
  }
  impl_->middleware.emplace_back(internal::RequestLogger);
  impl_->middleware.emplace_back(internal::Recovery);
}

Router::~Router() { Stop(); }

void Router::Use(HandlerFunc middleware) { impl_->middleware.push_back(std::move(middleware)); }

void Router::SetLimits(const Limits& limits) { impl_->limits = limits; }

void Router::Handle(const std::string& method, const std::string& path, HandlerFunc handler,
                    WaitMode wait, HandlerFunc busy, BodySize body) {
  if (!g_release_mode.load()) {
    util::WriteStdout(fmt::format("[HTTP-debug] {:<6} {}\n", method, path));
  }
  impl_->routes[method][path] = Route{std::move(handler), wait, std::move(busy), body};
}

util::Status Router::LoadHTMLGlob(const std::string& pattern) {
  return impl_->templates.Load(pattern);
}

util::Status Router::Listen(const std::vector<std::string>& hosts, int port) {
  auto transport = std::make_unique<internal::Transport>(impl_->dispatcher(), impl_->limits);
  util::MutexLock lock(&impl_->runMu);
  if (impl_->stopRequested) return util::Status::Error(util::Code::kCancelled, "server stopped");
  if (impl_->transport != nullptr) return util::Status::Error(util::Code::kInvalid, "listening");
  util::Status st = transport->Listen(hosts, port);
  if (!st.ok()) return st;
  impl_->transport = std::move(transport);
  return util::Status::OK();
}

void Router::Wait() {
  internal::Transport* serving = nullptr;
  {
    util::MutexLock lock(&impl_->runMu);
    serving = impl_->transport.get();
  }
  if (serving == nullptr) return;
  serving->Wait();
  // Stop reaches the transport only under the lock, so it is never in a transport freed here.
  std::unique_ptr<internal::Transport> done;
  util::MutexLock lock(&impl_->runMu);
  done = std::move(impl_->transport);
}

util::Status Router::Run(const std::vector<std::string>& hosts, int port) {
  if (util::Status st = Listen(hosts, port); !st.ok()) return st;
  Wait();
  return util::Status::Error(util::Code::kCancelled, "server stopped");
}

void Router::Stop() {
  util::MutexLock lock(&impl_->runMu);
  impl_->stopRequested = true;
  if (impl_->transport != nullptr) impl_->transport->Stop();
}

void Router::ServeConnection(int fd) {
  internal::Transport transport(impl_->dispatcher(), impl_->limits);
  transport.ServeConnection(fd);
}

bool Router::IsRunning() const {
  util::MutexLock lock(&impl_->runMu);
  return impl_->transport != nullptr && impl_->transport->Listening();
}

int Router::BoundPort() const {
  util::MutexLock lock(&impl_->runMu);
  return impl_->transport != nullptr && impl_->transport->Listening() ? impl_->transport->Port()
                                                                      : 0;
}

void SetReleaseMode() { g_release_mode = true; }

}  // namespace http
