// The tests' HTTP client: plain HTTP/1.1 over a socket to 127.0.0.1, so a test sees exactly what
// went over the wire and can also send bytes no regular client would. Every read has a deadline,
// so a silent peer ends a call with an error instead of hanging the test.
//
//   testsupport::HttpClient cli(port);
//   testsupport::HttpResult res = cli.Post("/getVersion", "{}", "application/json");
//   ASSERT_TRUE(res) << res.error();
//   EXPECT_EQ(res->status, 200);
//   EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");
//
//   std::string raw = testsupport::RawExchange(port, "GET / HTTP/1.0\r\n\r\n");  // malformed too
//   EXPECT_EQ(testsupport::StatusOf(raw), 200);
//
// A client sends one request per connection ("Connection: close") unless SetKeepAlive(true):
// then it keeps the connection between calls while the server does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.h"

namespace testsupport {

// Header fields in the order they were given or received; names match without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named name, or "".
std::string HeaderValue(const Headers& headers, std::string_view name);
bool HasHeader(const Headers& headers, std::string_view name);
size_t HeaderCount(const Headers& headers, std::string_view name);

// One part of a multipart/form-data body: a text field when filename is empty.
struct FormPart {
  std::string name;
  std::string content;
  std::string filename;
  std::string contentType;
};

// A multipart/form-data body of the parts, delimited by boundary.
std::string EncodeMultipart(const std::vector<FormPart>& parts, const std::string& boundary);

struct HttpResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool HasHeader(std::string_view name) const { return testsupport::HasHeader(headers, name); }
  size_t HeaderCount(std::string_view name) const {
    return testsupport::HeaderCount(headers, name);
  }
};

// A whole response, or why there is none (refused, timed out, closed early, malformed).
class HttpResult {
 public:
  explicit HttpResult(HttpResponse response) : response_(std::move(response)) {}
  static HttpResult Failure(std::string why) {
    HttpResult r;
    r.error_ = std::move(why);
    return r;
  }

  explicit operator bool() const { return response_.has_value(); }
  const HttpResponse* operator->() const { return &*response_; }
  const HttpResponse& operator*() const { return *response_; }
  const std::string& error() const { return error_; }

 private:
  HttpResult() = default;
  std::optional<HttpResponse> response_;
  std::string error_;
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::string address = "127.0.0.1");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // How long connecting, and then waiting for each part of an answer, may take (default 10 s).
  void SetTimeout(std::chrono::milliseconds limit) { timeout_ = limit; }
  void SetKeepAlive(bool on) { keepAlive_ = on; }
  // Connects from this local IPv4 address (another loopback address such as 127.0.0.2, so that
  // many clients do not all count as one peer); empty: the system chooses.
  void SetSourceAddress(std::string source) { source_ = std::move(source); }
  // Header fields sent with every request that does not carry a field of the same name
  // (credentials, for example).
  void SetDefaultHeaders(Headers headers) { defaultHeaders_ = std::move(headers); }

  HttpResult Get(const std::string& target, const Headers& headers = {});
  HttpResult Options(const std::string& target, const Headers& headers = {});
  HttpResult Delete(const std::string& target, const Headers& headers = {}) {
    return Send("DELETE", target, headers, "");
  }
  HttpResult Post(const std::string& target) { return Send("POST", target, {}, ""); }
  HttpResult Post(const std::string& target, const std::string& body,
                  const std::string& content_type, const Headers& headers = {});
  HttpResult Post(const std::string& target, const Headers& headers, const std::string& body,
                  const std::string& content_type) {
    return Post(target, body, content_type, headers);
  }
  // A multipart/form-data POST of the parts under a fresh boundary.
  HttpResult PostForm(const std::string& target, const std::vector<FormPart>& parts,
                      const Headers& headers = {});
  // Any method. A Content-Length is added for a body, and for an empty one on POST, unless
  // headers carry their own; "Host" likewise.
  HttpResult Send(const std::string& method, const std::string& target, const Headers& headers,
                  const std::string& body);

  // The local port of the kept connection, or 0 without one.
  int LocalPort() const;

 private:
  HttpResult exchange(const std::string& request, const std::string& method);

  int port_;
  std::string address_;
  std::string source_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(10)};
  bool keepAlive_ = false;
  Headers defaultHeaders_;
  util::UniqueFd conn_;
  std::string pending_;  // bytes read past the last response on the kept connection
};

// ---- raw exchanges --------------------------------------------------------------------------

// A socket connected to port on address (127.0.0.1, or another IPv4 address of the test's own
// network namespace), from the local IPv4 address source when one is given; -1 when refused or
// not connected within limit.
int Connect(int port, const std::string& address = "127.0.0.1",
            std::chrono::milliseconds limit = std::chrono::seconds(10),
            const std::string& source = "");
bool SendAll(int fd, std::string_view data);
// Reads until the peer closes or nothing arrives for quiet.
std::string ReadUntilQuiet(int fd, std::chrono::milliseconds quiet);
// Sends the bytes on a new connection and returns what came back (until close or quiet).
std::string RawExchange(int port, const std::string& request,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(1000),
                        const std::string& address = "127.0.0.1");
// The status code of a raw response ("HTTP/1.1 404 ..."), or 0.
int StatusOf(const std::string& raw);
// The body of the first raw response (after the blank line).
std::string BodyOf(const std::string& raw);

namespace internal {

// A connected socket, optionally speaking TLS through an OpenSSL SSL* owned by the caller.
struct Wire {
  int fd = -1;
  void* ssl = nullptr;  // SSL*
  std::chrono::steady_clock::time_point deadline;

  // Bytes read (> 0), 0 at end of stream, -1 on error or at the deadline.
  long Read(char* buf, size_t size);
  bool Write(std::string_view data);
};

// A request or response as read from a wire.
struct Message {
  std::string startLine;
  Headers headers;
  std::string body;
};

struct ReadLimits {
  size_t head = 1 << 20;
  size_t body = 128 << 20;
};

// Reads one message; pending holds bytes already read past the previous one and keeps what is
// read past this one. A response without length or chunking runs to the end of the stream
// (unless it cannot have a body: a reply to HEAD, 1xx, 204, 304). Returns "" or why it failed.
std::string ReadMessage(Wire& wire, std::string* pending, bool response,
                        const std::string& request_method, Message* out,
                        const ReadLimits& limits = {});

// A fresh random boundary for a multipart body.
std::string NewBoundary();

}  // namespace internal

}  // namespace testsupport
