/*
 * Runs a small HTTP/1.1 server, with or without TLS, inside the test process. One thread accepts
 * connections and starts a thread for each; that thread reads a request, records it, picks a reply
 * from the routes or the fallback answer, and writes it, until one side ends the connection. The
 * mutex mu_ guards the routes, the fallback answer, the recorded requests, the connection list and
 * the stop flag, while handlers run without it. Stopping wakes every blocked thread through socket
 * shutdowns and a condition variable, then joins them before anything they use is released.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "util/strings.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection may sit between requests, or a request may take to arrive.
constexpr auto kReadLimit = std::chrono::seconds(30);
// Requests a server keeps for Requests(): a test that sends more is a flood, not a record.
constexpr size_t kMaxRecorded = 10000;

// The host must be a dotted IPv4 address, since inet_pton() resolves no names. With port 0 the
// kernel picks a free port, and *bound receives the real one through getsockname(). A bad address
// or a failed bind or listen gives an invalid descriptor and leaves *bound untouched.
util::UniqueFd listenOn(const std::string& host, int port, int* bound) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return util::UniqueFd();
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return util::UniqueFd();
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

// The value of a parameter such as boundary="x" or name=x in a header value, or "".
std::string headerParam(const std::string& value, const std::string& param) {
  // The search runs on the lowered copy, but values are cut from the original at the same offsets,
  // so their case survives.
  std::string lower = util::ToLowerAscii(value);
  size_t at = 0;
  while ((at = lower.find(param + "=", at)) != std::string::npos) {
    // The parameter must start a word: looking for name in 'form-data; filename="a"; name="f"'
    // first hits the end of filename, where the preceding character is 'e', and moves on to find
    // f.
    bool starts = at == 0 || lower[at - 1] == ' ' || lower[at - 1] == ';';
    at += param.size() + 1;
    if (!starts) continue;
    if (at < value.size() && value[at] == '"') {
      size_t end = value.find('"', at + 1);
      return value.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    }
    size_t end = value.find(';', at);
    return util::TrimSpace(
        value.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return "";
}

// Malformed input raises no error: parsing stops there and the parts completed so far are
// returned. A part counts only when another delimiter follows its content.
std::vector<FormPart> splitMultipart(const std::string& content_type, const std::string& body) {
  std::vector<FormPart> parts;
  if (util::ToLowerAscii(content_type).rfind("multipart/form-data", 0) != 0) return parts;
  std::string boundary = headerParam(content_type, "boundary");
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + boundary;
  size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // Two dashes after the delimiter mark the end of the body; anything else but a line break is
    // malformed.
    if (body.compare(at, 2, "--") == 0 || body.compare(at, 2, "\r\n") != 0) break;
    at += 2;
    size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    // The line break before a delimiter belongs to the delimiter, so it is part of the search and
    // stays out of the content.
    size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string::npos) break;
    FormPart part;
    // Splitting at '\n' leaves a '\r' on each line, which TrimSpace() removes.
    for (const std::string& line : util::SplitAll(body.substr(at, headEnd - at), '\n')) {
      std::string field = util::TrimSpace(line);
      size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      std::string name = util::ToLowerAscii(field.substr(0, colon));
      std::string value = util::TrimSpace(field.substr(colon + 1));
      if (name == "content-disposition") {
        part.name = headerParam(value, "name");
        part.filename = headerParam(value, "filename");
      } else if (name == "content-type") {
        part.contentType = value;
      }
    }
    // With headEnd 100 and next 120, the content is the 16 bytes from 104 to 119, and the next
    // round starts at 122, on the delimiter's dashes.
    part.content = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(std::move(part));
    at = next + 2;
  }
  return parts;
}

std::string reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// The bytes of a reply, and whether the connection must close after it.
std::string encode(const FakeResponse& res, bool close, bool* must_close) {
  *must_close = close || res.announcedLength.has_value();
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reasonOf(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  // HTTP allows no body for these statuses, so neither a length nor the body is sent, even if the
  // response has one.
  bool bodyless = res.status / 100 == 1 || res.status == 204 || res.status == 304;
  if (bodyless) {
  } else if (res.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    // An announced length may differ from the body's size to imitate a broken transfer: 5 bytes
    // announced as 10 leave the client waiting for more, and the forced close then shows it that
    // the body was cut.
    out +=
        "Content-Length: " + std::to_string(res.announcedLength.value_or(res.body.size())) + "\r\n";
  }
  if (*must_close) out += "Connection: close\r\n";
  out += "\r\n";
  if (bodyless) return out;
  if (res.chunked) {
    // A chunk of size zero ends the body, so an empty body must send the terminator alone.
    if (!res.body.empty()) {
      char size[32];
      // Chunk sizes are hexadecimal: a body of 26 bytes is announced as "1a".
      std::snprintf(size, sizeof size, "%zx\r\n", res.body.size());
      out += size + res.body + "\r\n";
    }
    out += "0\r\n\r\n";
  } else {
    out += res.body;
  }
  return out;
}

}  // namespace

// The first part wins when a name repeats. The pointer leads into this request's parts and is
// valid only as long as they are.
const FormPart* FakeRequest::Part(std::string_view name) const {
  for (const FormPart& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// A part that is absent and one that is empty both give ""; Part() tells them apart.
std::string FakeRequest::PartContent(std::string_view name) const {
  const FormPart* p = Part(name);
  return p != nullptr ? p->content : "";
}

void FakeResponse::SetContent(std::string content, const std::string& content_type) {
  body = std::move(content);
  SetHeader("Content-Type", content_type);
}

// Names match without regard to case, so setting a field again replaces its value instead of
// sending the header twice.
void FakeResponse::SetHeader(const std::string& name, const std::string& value) {
  for (auto& field : headers) {
    if (util::EqualFoldAscii(field.first, name)) {
      field.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void FakeResponse::Redirect(const std::string& location, int redirect_status) {
  status = redirect_status;
  SetHeader("Location", location);
}

FakeServer::FakeServer() {
  answer_.status = 404;
  answer_.SetContent("Not Found", "text/plain");
}

FakeServer::FakeServer(const std::string& cert_file, const std::string& key_file) : FakeServer() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("TLS set-up failed for " + cert_file);
  }
  // Stored only once complete: the delegated constructor has finished by now, so a throw above
  // runs the destructor, which would free a stored context a second time.
  tlsContext_ = ctx;
}

FakeServer::~FakeServer() {
  // Connection threads use the TLS context, so they must be joined before it is freed.
  Stop();
  SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::unique_ptr<FakeServer> FakeServer::Raw(std::string response) {
  auto fake = std::make_unique<FakeServer>();
  // Both wildcards match every request; the text goes out unframed and serve() closes the
  // connection after it.
  fake->Handle("*", "*", [response](const FakeRequest&, FakeResponse& res) { res.raw = response; });
  if (!fake->Start()) throw std::runtime_error("listen failed");
  return fake;
}

// Routes are tried in the order they were added and the first match wins, so a "*" route hides
// those added after it.
void FakeServer::Handle(const std::string& method, const std::string& path, FakeHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_.push_back({method, path, std::move(handler)});
}

void FakeServer::Answer(int status, std::string body, std::string content_type,
                        std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  // Starting from a fresh response drops headers of an earlier answer. This answer serves only
  // requests that match no route.
  answer_ = FakeResponse{};
  answer_.status = status;
  answer_.SetContent(std::move(body), content_type);
  answerDelay_ = delay;
}

bool FakeServer::Start(int port, bool keep_alive) { return StartOn("127.0.0.1", port, keep_alive); }

bool FakeServer::StartOn(const std::string& host, int port, bool keep_alive) {
  keepAlive_ = keep_alive;
  host_ = host;
  listener_ = listenOn(host, port, &port_);
  // On failure no thread has been started, so the caller may try another port.
  if (!listener_.valid()) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared before the acceptor starts, so a server that was stopped can start again.
    stopping_ = false;
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

// Threads are joined without mu_, because they need it to finish. A handler must not call this,
// since its thread would end up joining itself. A second call finds nothing left to join.
void FakeServer::Stop() {
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the shutdowns, so an acceptor woken by them sees it and returns instead of
    // retrying.
    stopping_ = true;
    if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
    for (auto& c : connections_) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  stopped_.notify_all();
  // Once the acceptor has ended, no connection can be added, so the swap below takes them all.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections.swap(connections_);
  }
  for (auto& c : connections) c->thread.join();
  // Closed only after the acceptor has ended, so accept4() can't run on a descriptor number reused
  // for something else.
  listener_ = util::UniqueFd();
}

std::string FakeServer::Url(const std::string& path) const {
  return (tlsContext_ != nullptr ? "https://" : "http://") + host_ + ":" + std::to_string(port_) +
         path;
}

std::vector<FakeRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// Blocks the calling handler for the limit or until Stop(), whichever comes first; the wait
// releases mu_, so other connections go on.
void FakeServer::Hang(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  stopped_.wait_for(lock, limit, [this] { return stopping_; });
}

void FakeServer::acceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    std::unique_lock<std::mutex> lock(mu_);
    // A connection accepted while the server stops was never listed, so it is closed here.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // Out of descriptors, for example: try again shortly rather than spin.
      stopped_.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    // Join the connections that have ended, so a long-lived fake keeps no dead threads.
    for (auto it = connections_.begin(); it != connections_.end();) {
      // serve() sets done under mu_ as its last step, so joining with mu_ held can't deadlock.
      if ((*it)->done) {
        (*it)->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    // The thread gets the object's own address, which stays the same when the list moves its
    // pointers; the object is destroyed only after its thread is joined.
    Connection* c = conn.get();
    int remotePort = ntohs(peer.sin_port);
    conn->thread = std::thread([this, c, remotePort] { serve(c, remotePort); });
    connections_.push_back(std::move(conn));
  }
}

void FakeServer::serve(Connection* conn, int remotePort) {
  SSL* ssl = nullptr;
  internal::Wire wire{conn->fd, nullptr, Clock::now() + kReadLimit};
  bool ok = true;
  if (tlsContext_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tlsContext_));
    SSL_set_fd(ssl, conn->fd);
    // A refused handshake (the client distrusts the certificate) simply ends the connection.
    ok = SSL_accept(ssl) == 1;
    wire.ssl = ssl;
  }
  // Kept across requests, so bytes read past the end of one are there for the next.
  std::string pending;
  while (ok) {
    // Renewed for each request, so a connection kept alive isn't cut 30 seconds after it opened.
    wire.deadline = Clock::now() + kReadLimit;
    internal::Message msg;
    std::string why = internal::ReadMessage(wire, &pending, false, "", &msg);
    if (!why.empty()) break;
    FakeRequest req;
    // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4. A line with fewer than two spaces ends the connection.
    size_t sp1 = msg.startLine.find(' ');
    size_t sp2 = msg.startLine.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) break;
    req.method = msg.startLine.substr(0, sp1);
    req.target = msg.startLine.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    req.headers = std::move(msg.headers);
    req.body = std::move(msg.body);
    req.parts = splitMultipart(req.Header("Content-Type"), req.body);
    req.remotePort = remotePort;
    // The request as a regular client frames it (a chunked body shows decoded).
    req.raw = msg.startLine + "\r\n";
    for (const auto& [name, value] : req.headers) req.raw += name + ": " + value + "\r\n";
    req.raw += "\r\n" + req.body;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the reply, so a test that has its reply finds the request here. Past the
      // cap, requests are still answered.
      if (requests_.size() < kMaxRecorded) requests_.push_back(req);
    }
    FakeResponse res = respond(req);
    bool close = !keepAlive_ || util::EqualFoldAscii(req.Header("Connection"), "close");
    // Closing without a reply takes precedence over raw bytes, and raw bytes over a regular
    // response.
    if (res.closeWithoutReply) break;
    if (res.raw) {
      wire.Write(*res.raw);
      break;
    }
    bool mustClose = false;
    if (!wire.Write(encode(res, close, &mustClose)) || mustClose) break;
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // Closing and setting fd to -1 under mu_ keeps Stop() from shutting down a number the kernel has
  // already given to another descriptor.
  std::lock_guard<std::mutex> lock(mu_);
  ::shutdown(conn->fd, SHUT_WR);
  ::close(conn->fd);
  conn->fd = -1;
  conn->done = true;
}

FakeResponse FakeServer::respond(const FakeRequest& req) {
  FakeHandler handler;
  FakeResponse res;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Route& r : routes_) {
      if ((r.method == req.method || r.method == "*") && (r.path == req.path || r.path == "*")) {
        // Copied so that it can run after mu_ is released: a handler may then call Hang() or
        // Requests(), which lock mu_ themselves.
        handler = r.handler;
        break;
      }
    }
    if (!handler) {
      res = answer_;
      delay = answerDelay_;
    }
  }
  if (handler) {
    handler(req, res);
  } else if (delay.count() > 0) {
    // Delayed through Hang() rather than a sleep, so Stop() doesn't have to wait out the delay.
    Hang(delay);
  }
  return res;
}

// Port 0 gives each listener a free port. The kernel completes connections to a listening socket
// by itself, so clients can connect without an accept().
SilentListener::SilentListener() : fd_(listenOn("127.0.0.1", 0, &port_)) {
  if (!fd_.valid()) throw std::runtime_error("listen failed");
}

}  // namespace testsupport
