#include "server/router.h"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <fmt/format.h>
#include <glob.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "server/transport.h"
#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"

namespace server {

namespace {

constexpr const char* kNotFoundBody = "404 page not found";
constexpr const char* kAnyPath = "[\\s\\S]*";

// Threads serving connections: enough for every browser tab of a room at once, never unbounded.
constexpr size_t kMaxServingThreads = 512;
constexpr auto kIdleThreadLimit = std::chrono::seconds(3);
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveMaxRequests = 1000;

std::atomic<bool> g_releaseMode{false};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool isIP(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one component of a URL-encoded form; false for a broken escape.
bool formUnescape(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

kainjow::mustache::data toTemplateData(const util::json::Json& v) {
  using kainjow::mustache::data;
  switch (v.type()) {
    case util::json::Json::value_t::object: {
      data d{data::type::object};
      for (const auto& [key, value] : v.items()) d.set(key, toTemplateData(value));
      return d;
    }
    case util::json::Json::value_t::array: {
      data d{data::type::list};
      for (const auto& e : v) d.push_back(toTemplateData(e));
      return d;
    }
    case util::json::Json::value_t::string:
      return data{v.get<std::string>()};
    case util::json::Json::value_t::boolean:
      return data{v.get<bool>()};
    case util::json::Json::value_t::number_integer:
      return data{std::to_string(v.get<long long>())};
    case util::json::Json::value_t::number_unsigned:
      return data{std::to_string(v.get<unsigned long long>())};
    case util::json::Json::value_t::number_float:
      return data{fmt::format("{}", v.get<double>())};
    default:
      return data{false};
  }
}

std::string headerSafe(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace

namespace internal {

struct HtmlTemplate {
  std::mutex mu;  // rendering touches the parsed tree's scratch state
  std::unique_ptr<kainjow::mustache::mustache> tmpl;
};

}  // namespace internal

struct Router::Impl {
  std::vector<HandlerFunc> middleware;
  std::map<std::string, std::unordered_map<std::string, HandlerFunc>> routes;  // method -> path
  std::map<std::string, std::unique_ptr<internal::HtmlTemplate>> templates;

  std::mutex runMu;
  httplib::Server* server = nullptr;  // the transport while Run is in it
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> inRun{false};

  void serve(const httplib::Request& req, httplib::Response& res, std::string body,
             std::vector<std::pair<std::string, std::string>> multipart) const;
  void readBodyAndServe(const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) const;
  void configure(httplib::Server& svr) const;
};

namespace {

// The one Context implementation: a request already read whole and a buffered reply.
class ContextImpl final : public Context {
 public:
  ContextImpl(const Router::Impl& router, const httplib::Request& req, std::string body,
              std::vector<std::pair<std::string, std::string>> multipart)
      : router_(router), req_(req), body_(std::move(body)), multipart_(std::move(multipart)) {
    size_t q = req.target.find('?');
    if (q != std::string::npos) rawQuery_ = req.target.substr(q + 1);
  }

  const std::string& Method() const override { return req_.method; }
  const std::string& Path() const override { return req_.path; }
  const std::string& RawQuery() const override { return rawQuery_; }
  std::string RequestURI() const override { return req_.target; }
  std::string GetHeader(std::string_view name) const override {
    return req_.get_header_value(std::string(name));
  }
  const std::string& Body() const override { return body_; }

  std::string ClientIP() const override {
    // Forwarding headers count only when every entry is an address, so a page cannot put
    // arbitrary text into the access line through them.
    std::string forwarded = req_.get_header_value("X-Forwarded-For");
    if (!forwarded.empty()) {
      std::vector<std::string> items = util::SplitAll(forwarded, ',');
      bool valid = true;
      for (auto& item : items) {
        item = util::TrimSpace(item);
        if (!isIP(item)) {
          valid = false;
          break;
        }
      }
      if (valid) return items.front();
    }
    std::string real = util::TrimSpace(req_.get_header_value("X-Real-IP"));
    if (!real.empty() && isIP(real)) return real;
    return req_.remote_addr;
  }
  std::string PeerIP() const override { return req_.remote_addr; }

  void Header(const std::string& name, const std::string& value) override {
    for (auto it = headers_.begin(); it != headers_.end();) {
      it = equalsIgnoreCase(it->first, name) ? headers_.erase(it) : std::next(it);
    }
    if (!value.empty()) headers_.emplace_back(headerSafe(name), headerSafe(value));
  }

  void Data(int status, const std::string& content_type, std::string body) override {
    if (written_) return;
    written_ = true;
    status_ = status;
    contentType_ = content_type;
    replyBody_ = std::move(body);
  }

  void HTML(int status, const std::string& name, const util::json::Json& data) override {
    auto it = router_.templates.find(name);
    if (it == router_.templates.end()) {
      throw std::runtime_error(fmt::format("html/template: \"{}\" is undefined", name));
    }
    std::string out;
    {
      std::lock_guard<std::mutex> lock(it->second->mu);
      out = it->second->tmpl->render(toTemplateData(data));
      if (!it->second->tmpl->is_valid())
        throw std::runtime_error(it->second->tmpl->error_message());
    }
    Data(status, "text/html; charset=utf-8", std::move(out));
  }

  int ResponseStatus() const override { return status_; }
  bool Written() const override { return written_; }

  void Next() override {
    ++index_;
    while (!aborted_ && index_ < chain_.size()) {
      (*chain_[index_])(*this);
      ++index_;
    }
  }
  void Abort() override { aborted_ = true; }
  bool IsAborted() const override { return aborted_; }

  // The reply of a handler that failed: 500 and nothing else of what it wrote.
  void ReplaceWithFailure() {
    written_ = true;
    aborted_ = true;
    status_ = 500;
    contentType_.clear();
    replyBody_.clear();
  }

  void Run(std::vector<const HandlerFunc*> chain, bool notFound) {
    chain_ = std::move(chain);
    if (notFound) status_ = 404;
    Next();
    if (!written_ && notFound && status_ == 404) Data(404, "text/plain", kNotFoundBody);
  }

  void WriteTo(httplib::Response& res) {
    res.status = status_;
    for (const auto& [name, value] : headers_) res.headers.emplace(name, value);
    if (!contentType_.empty()) {
      res.set_content(std::move(replyBody_), contentType_.c_str());
    } else {
      res.body = std::move(replyBody_);
    }
  }

 protected:
  const std::vector<std::pair<std::string, std::string>>& MultipartFields() const override {
    return multipart_;
  }

 private:
  const Router::Impl& router_;
  const httplib::Request& req_;
  std::string body_;
  std::vector<std::pair<std::string, std::string>> multipart_;
  std::string rawQuery_;

  std::vector<const HandlerFunc*> chain_;
  size_t index_ = static_cast<size_t>(-1);
  bool aborted_ = false;

  int status_ = 200;
  bool written_ = false;
  std::string contentType_;
  std::string replyBody_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// The default stack's request logger: one line per request on standard output, after the reply.
void requestLogger(Context& c) {
  auto start = std::chrono::steady_clock::now();
  c.Next();
  auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  std::string path = c.Path();
  if (!c.RawQuery().empty()) path += "?" + c.RawQuery();
  std::string when = util::FormatDateTime(util::Now());
  for (char& ch : when) {
    if (ch == '-') ch = '/';
  }
  when.replace(10, 1, " - ");
  util::WriteStdout(fmt::format("[HTTP] {} | {:3} | {:>10.3f}ms | {:>15} | {:<7} \"{}\"\n", when,
                                c.ResponseStatus(), took.count(), c.ClientIP(),
                                util::EscapeControl(c.Method()), util::EscapeControl(path)));
}

// The default stack's recovery: a handler that throws gets 500 with an empty body, and the
// failure is written to standard error; the listener goes on serving.
void recovery(Context& c) {
  std::string what;
  try {
    c.Next();
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    what = fmt::format("{}: {}", abi::__cxa_current_exception_type()->name(), e.what());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    what = t != nullptr ? t->name() : "unknown exception";
  }
  util::WriteStderr(fmt::format("\n[Recovery] {} panic recovered:\n{} {}\n{}\n\n",
                                util::FormatDateTime(util::Now()), util::EscapeControl(c.Method()),
                                util::EscapeControl(c.RequestURI()), util::EscapeControl(what)));
  static_cast<ContextImpl&>(c).ReplaceWithFailure();
}

// A request whose body cannot be read. The rest of the body may be left unread, so the
// connection cannot carry another request.
void refuse(httplib::Response& res, int status) {
  internal::Transport::CloseAfterReply();
  res.status = status;
  res.set_header("Connection", "close");
  res.set_content(status == 413 ? "413 request entity too large" : "400 bad request", "text/plain");
}

}  // namespace

void Router::Impl::serve(const httplib::Request& req, httplib::Response& res, std::string body,
                         std::vector<std::pair<std::string, std::string>> multipart) const {
  ContextImpl c(*this, req, std::move(body), std::move(multipart));
  std::vector<const HandlerFunc*> chain;
  chain.reserve(middleware.size() + 1);
  for (const auto& m : middleware) chain.push_back(&m);
  bool notFound = true;
  auto byMethod = routes.find(req.method);
  if (byMethod != routes.end()) {
    auto route = byMethod->second.find(req.path);
    if (route != byMethod->second.end()) {
      chain.push_back(&route->second);
      notFound = false;
    }
  }
  c.Run(std::move(chain), notFound);
  c.WriteTo(res);
}

void Router::Impl::readBodyAndServe(const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) const {
  std::string body;
  std::vector<std::pair<std::string, std::string>> multipart;
  std::vector<bool> isFile;
  size_t total = 0;
  bool overflow = false;
  auto take = [&](std::string& into, const char* data, size_t n) {
    if (n > kMaxBodyBytes - total) {
      overflow = true;
      return false;
    }
    total += n;
    into.append(data, n);
    return true;
  };
  bool ok;
  if (req.is_multipart_form_data()) {
    std::string scratch;
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          multipart.emplace_back(part.name, "");
          isFile.push_back(!part.filename.empty());
          return true;
        },
        [&](const char* data, size_t n) {
          return take(multipart.empty() ? scratch : multipart.back().second, data, n);
        });
  } else {
    ok = reader([&](const char* data, size_t n) { return take(body, data, n); });
  }
  if (!ok) {
    refuse(res, overflow || res.status == 413 ? 413 : 400);
    return;
  }
  // Files are not form values.
  std::vector<std::pair<std::string, std::string>> fields;
  for (size_t i = 0; i < multipart.size(); ++i) {
    if (!isFile[i]) fields.push_back(std::move(multipart[i]));
  }
  res.status = -1;
  serve(req, res, std::move(body), std::move(fields));
}

void Router::Impl::configure(httplib::Server& svr) const {
  svr.new_task_queue = [] {
    return new internal::ElasticTaskQueue(kMaxServingThreads, kIdleThreadLimit);
  };
  svr.set_tcp_nodelay(true);
  // Address reuse for quick restarts, but never port sharing: a second listener on a taken port
  // must fail, not silently split the traffic with the first.
  svr.set_socket_options([](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  svr.set_keep_alive_timeout(kKeepAliveSeconds);
  svr.set_keep_alive_max_count(kKeepAliveMaxRequests);
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(5, 0);
  svr.set_payload_max_length(kMaxBodyBytes);

  // Everything that brings no body is routed here, before the transport would look for one: a
  // POST without Content-Length carries no body and must reach its handler as an empty one.
  svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string& m = req.method;
    bool bodyMethod = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
    bool hasBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    if (req.has_header("Content-Length")) {
      // Refused before a byte of it is read: the client learns at once instead of after sending.
      long long length = -1;
      if (!util::ParseInt64(req.get_header_value("Content-Length"), &length) || length < 0) {
        refuse(res, 400);
        return httplib::Server::HandlerResponse::Handled;
      }
      if (static_cast<unsigned long long>(length) > kMaxBodyBytes) {
        refuse(res, 413);
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (bodyMethod && hasBody) return httplib::Server::HandlerResponse::Unhandled;
    serve(req, res, "", {});
    if (hasBody && req.get_header_value("Content-Length") != "0") {
      // A body the transport does not read for this method would be taken for the next request.
      internal::Transport::CloseAfterReply();
      res.set_header("Connection", "close");
    }
    return httplib::Server::HandlerResponse::Handled;
  });
  auto withBody = [this](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    readBodyAndServe(req, res, reader);
  };
  svr.Post(kAnyPath, withBody);
  svr.Put(kAnyPath, withBody);
  svr.Patch(kAnyPath, withBody);
  svr.Delete(kAnyPath, withBody);

  // Last line of defence: a failure outside the chain must not leak its text in a header.
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.headers.erase("Content-Type");
        res.body.clear();
      });
}

Router::Router() : impl_(std::make_unique<Impl>()) {
  if (!g_releaseMode.load()) {
    util::WriteStdout(
        "[HTTP-debug] [WARNING] Running in \"debug\" mode. Switch to \"release\" mode in "
        "production.\n");
  }
  impl_->middleware.emplace_back(requestLogger);
  impl_->middleware.emplace_back(recovery);
}

Router::~Router() { Stop(); }

void Router::Use(HandlerFunc middleware) { impl_->middleware.push_back(std::move(middleware)); }

void Router::Handle(const std::string& method, const std::string& path, HandlerFunc handler) {
  if (!g_releaseMode.load()) {
    util::WriteStdout(fmt::format("[HTTP-debug] {:<6} {}\n", method, path));
  }
  impl_->routes[method][path] = std::move(handler);
}

util::Status Router::LoadHTMLGlob(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  if (rc != 0) {
    globfree(&g);
    return util::Status::Error(
        fmt::format("html/template: pattern matches no files: `{}`", pattern));
  }
  std::vector<std::string> files(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  std::map<std::string, std::unique_ptr<internal::HtmlTemplate>> loaded;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in) return util::Status::Error(fmt::format("open {}: {}", file, std::strerror(errno)));
    auto t = std::make_unique<internal::HtmlTemplate>();
    t->tmpl = std::make_unique<kainjow::mustache::mustache>(text.str());
    if (!t->tmpl->is_valid()) {
      return util::Status::Error(fmt::format("template: {}: {}", file, t->tmpl->error_message()));
    }
    size_t slash = file.find_last_of('/');
    loaded[slash == std::string::npos ? file : file.substr(slash + 1)] = std::move(t);
  }
  impl_->templates = std::move(loaded);
  return util::Status::OK();
}

util::Status Router::Run(const std::string& host, int port) {
  internal::Transport svr;
  impl_->configure(svr);
  {
    std::lock_guard<std::mutex> lock(impl_->runMu);
    if (impl_->stopRequested.load()) return util::Status::Error("server stopped");
    impl_->inRun = true;
  }
  std::string address = fmt::format("{}:{}", host, port);
  errno = 0;
  if (!svr.bind_to_port(host, port)) {
    int err = errno;
    impl_->inRun = false;
    return util::Status::Error(fmt::format("listen tcp {}: bind: {}", address,
                                           err != 0 ? std::strerror(err) : "cannot listen"));
  }
  svr.RaiseBacklog();
  {
    std::lock_guard<std::mutex> lock(impl_->runMu);
    impl_->server = &svr;
  }
  bool served = !impl_->stopRequested.load() && svr.listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(impl_->runMu);
    impl_->server = nullptr;
    impl_->inRun = false;
  }
  if (impl_->stopRequested.load()) return util::Status::Error("server stopped");
  if (!served) return util::Status::Error(fmt::format("accept tcp {}: failed", address));
  return util::Status::OK();
}

void Router::Stop() {
  impl_->stopRequested = true;
  // Run may sit between binding and accepting, where the transport ignores a stop: repeat it
  // until Run has left.
  while (impl_->inRun.load()) {
    {
      std::lock_guard<std::mutex> lock(impl_->runMu);
      if (impl_->server != nullptr) impl_->server->stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Router::ServeConnection(int fd) {
  internal::Transport svr;
  impl_->configure(svr);
  svr.ServeConnection(fd);
}

bool Router::IsRunning() const {
  std::lock_guard<std::mutex> lock(impl_->runMu);
  return impl_->server != nullptr && impl_->server->is_running();
}

void SetReleaseMode() { g_releaseMode = true; }

std::string Context::ContentType() const {
  std::string v = GetHeader("Content-Type");
  size_t cut = v.find_first_of("; ");
  return cut == std::string::npos ? v : v.substr(0, cut);
}

std::optional<std::string> Context::PostForm(std::string_view key) const {
  std::string type = ContentType();
  if (equalsIgnoreCase(type, "multipart/form-data")) {
    for (const auto& [name, value] : MultipartFields()) {
      if (name == key) return value;
    }
    return std::nullopt;
  }
  if (!equalsIgnoreCase(type, "application/x-www-form-urlencoded")) return std::nullopt;
  std::string name, value;
  for (const auto& pair : util::SplitAll(Body(), '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawName = std::string_view(pair).substr(0, eq);
    std::string_view rawValue =
        eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1);
    if (!formUnescape(rawName, &name) || name != key) continue;
    if (!formUnescape(rawValue, &value)) continue;
    return value;
  }
  return std::nullopt;
}

bool Context::BodyIsBlank() const {
  for (char c : Body()) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

void Context::JSON(int status, const util::json::Json& value) {
  Data(status, "application/json; charset=utf-8", util::json::Dump(value));
}

void Context::AbortWithStatus(int status) {
  Data(status, "", "");
  Abort();
}

const std::vector<std::pair<std::string, std::string>>& Context::MultipartFields() const {
  static const std::vector<std::pair<std::string, std::string>> kNone;
  return kNone;
}

}  // namespace server
