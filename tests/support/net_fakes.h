// Loopback fakes for tests that call out over HTTP, and captures of the agent's output channels.
//
//   testsupport::HttpFake platform;
//   platform.svr().Post("/registerdevice", [](const httplib::Request&, httplib::Response& res)
//   {...}); platform.Start(); client::DoPost(platform.Url("/registerdevice"), body);
//
//   testsupport::RecordingFake peer("ok", "text/plain");  // records POSTs; peer.Answer(500, "")
//   testsupport::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n012");  // cut short
//   testsupport::SilentListener silent;  // accepts connections, never answers
//   testsupport::LogCapture logs;        // the logger writes into a private directory
//   testsupport::StdoutCapture out;      // file descriptor 1 goes to a file until out.Stop()
//
// Everything binds to 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "util/log.h"

namespace testsupport {

// An httplib server on a free loopback port; register handlers, then Start().
class HttpFake {
 public:
  HttpFake() : svr_(std::make_unique<httplib::Server>()) {}
  // An HTTPS server with the given certificate and key files.
  HttpFake(const std::string& cert, const std::string& key)
      : svr_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {}
  ~HttpFake() {
    svr_->stop();
    if (thread_.joinable()) thread_.join();
  }
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  httplib::Server& svr() { return *svr_; }
  // One request per connection unless a test asks for keep-alive: an idle kept-alive connection
  // would hold the server's shutdown for the whole keep-alive timeout.
  void Start(bool keep_alive = false) {
    if (keep_alive) {
      svr_->set_keep_alive_timeout(1);
    } else {
      svr_->set_keep_alive_max_count(1);
    }
    port_ = svr_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    WaitFor([this] { return svr_->is_running(); });
  }
  int port() const { return port_; }
  std::string Url(const std::string& path = "") const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<httplib::Server> svr_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

// A peer that records every POST it receives and answers with what the test last set: the status,
// the body under the given content type, after an optional delay.
class RecordingFake {
 public:
  struct Call {
    std::string method, target, path, body, contentType;
  };

  RecordingFake(std::string body, std::string content_type)
      : body_(std::move(body)), contentType_(std::move(content_type)) {
    fake_.svr().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      int delay;
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(
            {req.method, req.target, req.path, req.body, req.get_header_value("Content-Type")});
        res.status = status_;
        res.set_content(body_, contentType_);
        delay = delayMs_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    });
    fake_.Start();
  }

  std::string Url(const std::string& path = "") const { return fake_.Url(path); }
  void Answer(int status, std::string body, int delay_ms = 0) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
    delayMs_ = delay_ms;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  int status_ = 200;
  std::string body_, contentType_;
  int delayMs_ = 0;
  // Last: its server thread runs the handler above, so it must stop before what it uses goes.
  HttpFake fake_;
};

namespace internal {
inline int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}
}  // namespace internal

// Listens without ever accepting: connections complete in the kernel, requests go unanswered.
class SilentListener {
 public:
  SilentListener() : fd_(internal::ListenLoopback(&port_)) {}
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int port_ = 0;
  int fd_;
};

// Answers every request with the same raw bytes, then closes the connection. Records each request
// (head and Content-Length body) byte for byte.
class RawServer {
 public:
  explicit RawServer(std::string response)
      : response_(std::move(response)), fd_(internal::ListenLoopback(&port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::string req = readRequest(c);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      size_t off = 0;
      while (off < response_.size()) {
        ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }

  static std::string readRequest(int c) {
    std::string data;
    char buf[65536];
    size_t want = std::string::npos;
    while (true) {
      size_t end = data.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        std::string head = data.substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t cl = head.find("\r\ncontent-length:");
        if (cl != std::string::npos) length = std::stoul(head.substr(cl + 17));
        want = end + 4 + length;
      }
      if (want != std::string::npos && data.size() >= want) return data;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return data;
      data.append(buf, static_cast<size_t>(n));
    }
  }

  std::string response_;
  int port_ = 0;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Installs a logger writing into a private directory for the object's lifetime.
class LogCapture {
 public:
  LogCapture() : logger_(dir_.path()) { prev_ = util::SetLoggerForTesting(&logger_); }
  ~LogCapture() { util::SetLoggerForTesting(prev_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged so far.
  std::string Text() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      all += ReadFile(e.path().string());
    }
    return all;
  }

 private:
  TempDir dir_;
  util::Logger logger_;
  util::Logger* prev_ = nullptr;
};

// Sends file descriptor 1 to a file until Stop() (or destruction).
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    FILE* f = std::fopen(path().c_str(), "w");
    ::dup2(::fileno(f), 1);
    std::fclose(f);
  }
  ~StdoutCapture() { Stop(); }
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
    return ReadFile(path());
  }

 private:
  std::string path() const { return dir_ / "stdout"; }
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace testsupport
