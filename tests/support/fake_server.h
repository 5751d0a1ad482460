// Fake peers for code that calls out over HTTP (platforms, video bridges, update servers, proxies):
// a small HTTP/1.1 server on a free 127.0.0.1 port that records every request and answers from
// handlers, from one canned reply, or with bytes no real server would send. It can also speak
// TLS with a certificate the test made.
//
//   testsupport::FakeServer platform;
//   platform.Post("/registerdevice", [](const testsupport::FakeRequest& req,
//                                       testsupport::FakeResponse& res) {
//     res.SetContent(R"({"ok":true})", "application/json");
//   });
//   platform.Start();
//   client::DoPost(platform.Url("/registerdevice"), body);
//   EXPECT_EQ(platform.Requests().at(0).body, body);
//
//   testsupport::FakeServer peer;
//   peer.Answer(500, "", "text/plain");  // any request no route claims
//   auto raw = testsupport::FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n012");
//   testsupport::SilentListener silent;   // connections complete, nothing is ever read
//
// A handler runs on the connection's own thread, so a handler that waits (Hang) holds up no one
// else; Stop (and destruction) ends every connection and every Hang at once. Handlers and the
// canned reply may be set before or after Start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "util/fd.h"

namespace testsupport {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?"
  std::string query;   // after "?", without it
  Headers headers;
  std::string body;             // after chunked decoding
  std::string raw;              // head and body, fields as received
  std::vector<FormPart> parts;  // a multipart/form-data body, split
  int remotePort = 0;

  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
  bool HasHeader(std::string_view name) const { return testsupport::HasHeader(headers, name); }
  bool IsMultipart() const { return !parts.empty(); }
  // The first part named name, or nullptr.
  const FormPart* Part(std::string_view name) const;
  // Content of the first part named name, or "".
  std::string PartContent(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  Headers headers;
  std::string body;

  // Misbehaviour on the wire, for clients that must cope with it.
  std::optional<size_t> announcedLength;  // Content-Length sent instead of body's; then closes
  bool chunked = false;                   // body sent in chunked encoding, no Content-Length
  bool closeWithoutReply = false;         // the connection closes with nothing sent
  std::optional<std::string> raw;         // sent byte for byte instead of a built reply

  void SetContent(std::string content, const std::string& content_type);
  void SetHeader(const std::string& name, const std::string& value);
  void Redirect(const std::string& location, int redirect_status = 302);
};

using FakeHandler = std::function<void(const FakeRequest&, FakeResponse&)>;

class FakeServer {
 public:
  FakeServer();
  // Speaks TLS with the certificate and key (PEM files).
  FakeServer(const std::string& cert_file, const std::string& key_file);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // A started server that answers every request with the bytes, then closes the connection.
  static std::unique_ptr<FakeServer> Raw(std::string response);

  // Routes by method and exact path; the path "*" matches every path.
  void Handle(const std::string& method, const std::string& path, FakeHandler handler);
  void Get(const std::string& path, FakeHandler h) { Handle("GET", path, std::move(h)); }
  void Post(const std::string& path, FakeHandler h) { Handle("POST", path, std::move(h)); }
  void Options(const std::string& path, FakeHandler h) { Handle("OPTIONS", path, std::move(h)); }
  // The reply to requests no route claims (by default 404 "Not Found"), sent after delay.
  void Answer(int status, std::string body, std::string content_type,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Listens on 127.0.0.1 (port 0: a free one). One request per connection unless keep_alive.
  // False when the port cannot be bound.
  [[nodiscard]] bool Start(int port = 0, bool keep_alive = false);
  // Listens on the IPv4 address instead, such as testsupport::TestPlatformAddress().
  [[nodiscard]] bool StartOn(const std::string& host, int port = 0, bool keep_alive = false);
  // Closes the listener and every connection, wakes every Hang, and joins the threads.
  void Stop();

  int port() const { return port_; }
  std::string Url(const std::string& path = "") const;
  // Every request received so far, in order of arrival.
  std::vector<FakeRequest> Requests() const;
  size_t RequestCount() const;

  // Waits for limit or until Stop: a handler that does not answer (yet).
  void Hang(std::chrono::milliseconds limit);

 private:
  struct Connection;
  struct Route {
    std::string method, path;
    FakeHandler handler;
  };
  void acceptLoop();
  void serve(Connection* conn, int remotePort);
  FakeResponse respond(const FakeRequest& req);

  void* tlsContext_ = nullptr;  // SSL_CTX*
  util::UniqueFd listener_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  bool keepAlive_ = false;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  FakeResponse answer_;
  std::chrono::milliseconds answerDelay_{0};
  std::vector<FakeRequest> requests_;
  struct Connection {
    int fd;  // -1 once its thread closed it (under mu_, so Stop never shuts a reused number)
    bool done = false;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Connection>> connections_;
};

// Listens without ever accepting: connections complete in the kernel, requests go unanswered.
class SilentListener {
 public:
  SilentListener();
  int port() const { return port_; }

 private:
  int port_ = 0;
  util::UniqueFd fd_;
};

}  // namespace testsupport
