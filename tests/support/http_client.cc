#include "support/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "util/strings.h"
#include "util/testing.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 because poll takes a negative timeout as "wait forever"; a deadline already past
// must make it return at once.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True also when the peer has closed or the socket has failed, since poll reports those too; the
// read that follows tells them apart.
bool waitReadable(int fd, Clock::time_point deadline) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, msLeft(deadline)) > 0;
}

// Reads at least one more byte into pending; false at end of stream, error or deadline.
bool fill(internal::Wire& wire, std::string* pending, std::string* why) {
  char buf[65536];
  long n = wire.Read(buf, sizeof buf);
  if (n > 0) {
    pending->append(buf, static_cast<size_t>(n));
    return true;
  }
  *why = n == 0 ? "connection closed" : "read failed or timed out";
  return false;
}

// Reads from pending (filling it) until it holds at least want bytes.
bool fillTo(internal::Wire& wire, std::string* pending, size_t want, std::string* why) {
  // One read may bring more than want, so callers take exactly want bytes and leave the rest in
  // pending.
  while (pending->size() < want) {
    if (!fill(wire, pending, why)) return false;
  }
  return true;
}

// Takes the head without its closing blank line, so the last field has no line end of its own. For
// "GET / HTTP/1.1\r\nHost: a" the start line ends at 14, fields start at 16, and the colon at 4
// splits "Host" from "a".
bool parseHead(const std::string& head, internal::Message* out) {
  size_t eol = head.find("\r\n");
  out->startLine = head.substr(0, eol);
  size_t at = eol == std::string::npos ? head.size() : eol + 2;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    // A line without a colon, or with nothing before it, fails the whole head instead of being
    // skipped.
    if (colon == std::string::npos || colon == 0) return false;
    out->headers.emplace_back(line.substr(0, colon),
                              util::TrimSpace(std::string_view(line).substr(colon + 1)));
    // After the last field this steps past head.size(), which ends the loop.
    at = end + 2;
  }
  return true;
}

// Decodes a chunked body onto body and leaves what follows it in pending. With
// "5\r\nhello\r\n0\r\n\r\n" the size line gives 5, seven bytes are awaited, five are kept and
// seven erased; then size 0 and a blank line end the body.
std::string readChunked(internal::Wire& wire, std::string* pending, size_t limit,
                        std::string* body) {
  std::string why;
  for (;;) {
    size_t eol;
    while ((eol = pending->find("\r\n")) == std::string::npos) {
      if (pending->size() > 1024) return "chunk size line too long";
      if (!fill(wire, pending, &why)) return why;
    }
    std::string sizeText = pending->substr(0, eol);
    pending->erase(0, eol + 2);
    char* end = nullptr;
    // Sizes are hexadecimal, so "1a" means 26. Parsing stops at the first other character, which
    // passes over a chunk extension such as ";name=value".
    unsigned long long size = std::strtoull(sizeText.c_str(), &end, 16);
    if (end == sizeText.c_str()) return "bad chunk size";
    if (size == 0) {
      // Trailer fields up to the blank line.
      for (;;) {
        while ((eol = pending->find("\r\n")) == std::string::npos) {
          if (pending->size() > 65536) return "trailer too long";
          if (!fill(wire, pending, &why)) return why;
        }
        // A line end at position 0 is the blank line that closes the trailer; fields before it are
        // read and dropped, not added to the headers.
        bool blank = eol == 0;
        pending->erase(0, eol + 2);
        if (blank) return "";
      }
    }
    if (body->size() + size > limit) return "body too large";
    if (!fillTo(wire, pending, size + 2, &why)) return why;
    body->append(*pending, 0, size);
    pending->erase(0, size + 2);
  }
}

}  // namespace

// ---- headers and forms ------------------------------------------------------------------------

std::string HeaderValue(const Headers& headers, std::string_view name) {
  // A field with an empty value and a missing field both give ""; callers that must know the
  // difference use HasHeader.
  for (const auto& [n, v] : headers) {
    if (util::EqualFoldAscii(n, name)) return v;
  }
  return "";
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return HeaderCount(headers, name) > 0;
}

size_t HeaderCount(const Headers& headers, std::string_view name) {
  size_t n = 0;
  for (const auto& field : headers) {
    if (util::EqualFoldAscii(field.first, name)) ++n;
  }
  return n;
}

// Each part ends with a line break that belongs to the next delimiter, not to the content. Without
// parts the result is just the closing delimiter, "--b--\r\n" for boundary "b".
std::string EncodeMultipart(const std::vector<FormPart>& parts, const std::string& boundary) {
  std::string body;
  for (const FormPart& p : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n";
    if (!p.contentType.empty()) body += "Content-Type: " + p.contentType + "\r\n";
    body += "\r\n" + p.content + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

// ---- wire --------------------------------------------------------------------------------------

namespace internal {

long Wire::Read(char* buf, size_t size) {
  if (ssl != nullptr) {
    SSL* s = static_cast<SSL*>(ssl);
    for (;;) {
      // Bytes OpenSSL has already decrypted no longer show on the socket, so polling for them
      // could wait until the deadline with data at hand. SSL_pending is therefore asked first.
      if (SSL_pending(s) == 0 && !waitReadable(fd, deadline)) return -1;
      int n = SSL_read(s, buf, static_cast<int>(size));
      if (n > 0) return n;
      int err = SSL_get_error(s, n);
      // The socket had bytes but not yet a full record of application data; go round and poll
      // again under the same deadline.
      if (err == SSL_ERROR_WANT_READ) continue;
      // Only a proper TLS close counts as end of stream. A connection dropped without one is an
      // error, so a body that runs to the end of the stream is not taken as complete.
      return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
  }
  if (!waitReadable(fd, deadline)) return -1;
  ssize_t n = ::recv(fd, buf, size, 0);
  return n < 0 ? -1 : static_cast<long>(n);
}

bool Wire::Write(std::string_view data) {
  if (ssl != nullptr) {
    while (!data.empty()) {
      int n = SSL_write(static_cast<SSL*>(ssl), data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  return SendAll(fd, data);
}

// Finds the blank line, parses the head, then picks the body's framing in a fixed order: chunked,
// Content-Length, and for responses the end of the stream. What is read beyond the message stays
// in pending, except in the last case, where there is nothing beyond it.
std::string ReadMessage(Wire& wire, std::string* pending, bool response,
                        const std::string& request_method, Message* out, const ReadLimits& limits) {
  std::string why;
  size_t headEnd;
  while ((headEnd = pending->find("\r\n\r\n")) == std::string::npos) {
    if (pending->size() > limits.head) return "head too large";
    // With pending empty the peer sent nothing of this message, so the plain reason is returned;
    // otherwise the text says that a head had begun.
    if (!fill(wire, pending, &why)) return pending->empty() ? why : "head cut short: " + why;
  }
  *out = Message{};
  if (!parseHead(pending->substr(0, headEnd), out)) return "malformed head";
  pending->erase(0, headEnd + 4);

  // Looked at before Content-Length, so a message carrying both is read as chunked and its length
  // is ignored.
  if (util::ToLowerAscii(HeaderValue(out->headers, "Transfer-Encoding")).find("chunked") !=
      std::string::npos) {
    return readChunked(wire, pending, limits.body, &out->body);
  }
  if (HasHeader(out->headers, "Content-Length")) {
    // Digits only: a sign or a second value is a framing fault of the peer, worth a failure.
    std::string text = HeaderValue(out->headers, "Content-Length");
    long long length = 0;
    // HeaderValue sees only the first field, so the count is what catches a repeated
    // Content-Length, even one with equal values.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        HeaderCount(out->headers, "Content-Length") != 1 || !util::ParseInt64(text, &length)) {
      return "bad Content-Length";
    }
    if (static_cast<unsigned long long>(length) > limits.body) return "body too large";
    if (!fillTo(wire, pending, static_cast<size_t>(length), &why)) return "body cut short: " + why;
    out->body = pending->substr(0, static_cast<size_t>(length));
    pending->erase(0, static_cast<size_t>(length));
    return "";
  }
  // A request without either framing has no body; waiting for the end of the stream would stall on
  // a client that keeps its side open for the answer.
  if (!response) return "";
  // "HTTP/1.1 204 No Content" gives 204. Without a space, npos + 1 wraps to 0, the whole line is
  // parsed and gives 0 unless it starts with a number.
  int status = std::atoi(out->startLine.substr(out->startLine.find(' ') + 1).c_str());
  if (request_method == "HEAD" || status / 100 == 1 || status == 204 || status == 304) return "";
  // To the end of the stream.
  for (;;) {
    if (pending->size() > limits.body) return "body too large";
    char buf[65536];
    long n = wire.Read(buf, sizeof buf);
    // Here the close marks the end of the body, whereas fill treats it as a failure. Running into
    // the deadline is still an error, even with part of the body read.
    if (n == 0) break;
    if (n < 0) return "read failed or timed out";
    pending->append(buf, static_cast<size_t>(n));
  }
  out->body = std::move(*pending);
  pending->clear();
  return "";
}

std::string NewBoundary() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The random value fills the upper 32 bits of the seed and the counter the lower ones, so calls
  // in one process get different seeds even if the random device repeats itself. The atomic
  // counter allows calls from several threads.
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ counter++);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string b = "oriqtest-";
  for (int i = 0; i < 24; ++i) b += kDigits[gen() % 16];
  return b;
}

}  // namespace internal

// ---- client ------------------------------------------------------------------------------------

HttpClient::HttpClient(int port, std::string address) : port_(port), address_(std::move(address)) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

HttpResult HttpClient::Get(const std::string& target, const Headers& headers) {
  return Send("GET", target, headers, "");
}

HttpResult HttpClient::Options(const std::string& target, const Headers& headers) {
  return Send("OPTIONS", target, headers, "");
}

HttpResult HttpClient::Post(const std::string& target, const std::string& body,
                            const std::string& content_type, const Headers& headers) {
  Headers all = headers;
  // A Content-Type among the caller's headers wins over the argument; an empty argument sends
  // none.
  if (!HasHeader(all, "Content-Type") && !content_type.empty()) {
    all.emplace_back("Content-Type", content_type);
  }
  return Send("POST", target, all, body);
}

HttpResult HttpClient::PostForm(const std::string& target, const std::vector<FormPart>& parts,
                                const Headers& headers) {
  // The body and the Content-Type must name the same boundary. If headers carry their own
  // Content-Type, Post keeps that one and this boundary is not announced.
  std::string boundary = internal::NewBoundary();
  return Post(target, EncodeMultipart(parts, boundary), "multipart/form-data; boundary=" + boundary,
              headers);
}

// The caller's fields go out unchanged, and a generated field is left out when they already hold
// its name. That lets a test send a wrong Host or Content-Length on purpose.
HttpResult HttpClient::Send(const std::string& method, const std::string& target,
                            const Headers& headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!HasHeader(headers, "Host")) {
    req += "Host: " + address_ + ":" + std::to_string(port_) + "\r\n";
  }
  if (!keepAlive_ && !HasHeader(headers, "Connection")) req += "Connection: close\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  for (const auto& [name, value] : defaultHeaders_) {
    if (!HasHeader(headers, name)) req += name + ": " + value + "\r\n";
  }
  // The body "{}" gets length 2 and an empty POST gets 0, while an empty GET gets no field. A
  // caller's Transfer-Encoding also suppresses it, and the body must then already be encoded.
  if (!HasHeader(headers, "Content-Length") && !HasHeader(headers, "Transfer-Encoding") &&
      (!body.empty() || method == "POST")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return exchange(req, method);
}

int HttpClient::LocalPort() const {
  // Without keep-alive, exchange drops the connection after each answer, so this gives 0 between
  // calls.
  if (!conn_.valid()) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(conn_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

HttpResult HttpClient::exchange(const std::string& request, const std::string& method) {
  // A kept connection the server has closed meanwhile fails before any answer: one fresh retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = conn_.valid();
    if (!reused) {
      conn_ = util::UniqueFd(Connect(port_, address_, timeout_, source_));
      pending_.clear();
      if (!conn_.valid()) return HttpResult::Failure("connection refused");
    }
    internal::Wire wire{conn_.get(), nullptr, Clock::now() + timeout_};
    internal::Message msg;
    std::string why = wire.Write(request)
                          ? internal::ReadMessage(wire, &pending_, true, method, &msg)
                          : "send failed";
    if (!why.empty()) {
      conn_ = util::UniqueFd();
      if (reused && pending_.empty()) continue;
      return HttpResult::Failure(why);
    }
    HttpResponse res;
    size_t sp = msg.startLine.find(' ');
    if (msg.startLine.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos) {
      conn_ = util::UniqueFd();
      return HttpResult::Failure("malformed status line: " + msg.startLine);
    }
    res.status = std::atoi(msg.startLine.c_str() + sp + 1);
    if (msg.startLine.size() > sp + 5) res.reason = msg.startLine.substr(sp + 5);
    res.headers = std::move(msg.headers);
    res.body = std::move(msg.body);
    if (!keepAlive_ || util::EqualFoldAscii(res.Header("Connection"), "close") ||
        msg.startLine.rfind("HTTP/1.0", 0) == 0) {
      conn_ = util::UniqueFd();
    }
    return HttpResult(std::move(res));
  }
  return HttpResult::Failure("connection closed");
}

// ---- raw exchanges -----------------------------------------------------------------------------

int Connect(int port, const std::string& address, std::chrono::milliseconds limit,
            const std::string& source) {
  // An IPv6 literal ("::1") or an IPv4 one.
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    addrLen = sizeof *v6;
  } else {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    addrLen = sizeof *v4;
  }
  util::UniqueFd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return -1;
  // The test's client stands for a browser or a tool, not for the agent it shares a process with.
  util::TreatAsAnotherProgramsSocketForTesting(fd.get());
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (addr.ss_family != AF_INET || ::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      return -1;
    }
  }
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    if (errno != EINPROGRESS) return -1;
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return -1;
    }
  }
  // Blocking again: raw users send and read with plain calls, and reads poll first anyway.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd.release();
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ReadUntilQuiet(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[65536];
  for (;;) {
    // The wait starts afresh after every read, so quiet limits the gaps and not the total: with
    // 1000 ms, a peer sending every 900 ms is read until it closes.
    if (!waitReadable(fd, Clock::now() + quiet)) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string RawExchange(int port, const std::string& request, std::chrono::milliseconds quiet,
                        const std::string& address) {
  util::UniqueFd fd(Connect(port, address));
  if (!fd.valid()) return "";
  // The result is not checked: a peer may answer and close before taking the whole request, and
  // that answer is still wanted.
  SendAll(fd.get(), request);
  return ReadUntilQuiet(fd.get(), quiet);
}

int StatusOf(const std::string& raw) {
  // Twelve is the nine characters of "HTTP/1.1 " plus three digits. Another version, such as
  // HTTP/1.0, gives 0.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::atoi(raw.substr(9, 3).c_str());
}

std::string BodyOf(const std::string& raw) {
  // Nothing is decoded: chunk sizes stay in the text, and so does any further response that
  // follows the first.
  size_t p = raw.find("\r\n\r\n");
  return p == std::string::npos ? "" : raw.substr(p + 4);
}

}  // namespace testsupport
