// Helpers for the listener tests: a router served on a free loopback port, the logger's lines
// captured in a temporary directory, raw HTTP exchanges for what a regular client never sends,
// and recording stand-ins at fixed paths.
//
//   listenertest::Served srv(server::NewHttpServerRouter());
//   listenertest::CapturedLog log;
//   auto res = srv.Client()->Get("/test");
//   EXPECT_THAT(log.Text(), HasSubstr("GET /test"));
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/router.h"
#include "support/support.h"
#include "util/error.h"
#include "util/log.h"

namespace listenertest {

// Serves a router on 127.0.0.1 (or, inside a private network namespace, on another address of
// its own) until destruction.
class Served {
 public:
  explicit Served(std::unique_ptr<server::Router> r, std::string address = "127.0.0.1")
      : r_(std::move(r)) {
    port_ = testsupport::FreePort();
    thread_ = std::thread([this, address] { result_ = r_->Run(address, port_); });
    EXPECT_TRUE(testsupport::WaitFor([this] { return r_->IsRunning(); }));
  }
  ~Served() {
    r_->Stop();
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_read_timeout(10, 0);
    return c;
  }

 private:
  std::unique_ptr<server::Router> r_;
  int port_ = 0;
  util::Status result_;
  std::thread thread_;
};

// Routes the logger to a temporary directory for the object's lifetime. The logger itself is
// kept for the life of the process, since a late line from another thread may still reach it.
class CapturedLog {
 public:
  CapturedLog() {
    static auto* kept = new std::vector<std::unique_ptr<util::Logger>>;
    kept->push_back(std::make_unique<util::Logger>(dir_.path()));
    logger_ = kept->back().get();
    previous_ = util::SetLoggerForTesting(logger_);
  }
  ~CapturedLog() { util::SetLoggerForTesting(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line logged so far.
  std::string Text() const {
    std::string all;
    if (DIR* d = ::opendir(dir_.path().c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".log") {
          all += testsupport::ReadFile(dir_ / name);
        }
      }
      ::closedir(d);
    }
    return all;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  // Lines containing text.
  std::vector<std::string> Grep(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  testsupport::TempDir dir_;
  util::Logger* logger_;
  util::Logger* previous_;
};

// A socket connected to port on 127.0.0.1, or on another IPv4 address of the test's own network.
inline int Connect(int port, const std::string& address = "127.0.0.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes or nothing arrives for quiet.
inline std::string ReadUntilQuiet(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends the bytes on a new connection and returns what came back (until close or 1 s quiet).
inline std::string RawExchange(int port, const std::string& request,
                               std::chrono::milliseconds quiet = std::chrono::milliseconds(1000),
                               const std::string& address = "127.0.0.1") {
  int fd = Connect(port, address);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string out = ReadUntilQuiet(fd, quiet);
  ::close(fd);
  return out;
}

// The status code of a raw response ("HTTP/1.1 404 ..."), or 0.
inline int StatusOf(const std::string& raw) {
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || raw.size() < 12) return 0;
  return std::atoi(raw.substr(9, 3).c_str());
}

// The body of the first raw response (after the blank line).
inline std::string BodyOf(const std::string& raw) {
  size_t p = raw.find("\r\n\r\n");
  return p == std::string::npos ? "" : raw.substr(p + 4);
}

// A recording stand-in at a fixed path: each call appends one line "[arg1][arg2]..." to
// <path>.calls in one write, so concurrent calls never mix.
inline void WriteRecorder(const std::string& path, int exit_status = 0) {
  testsupport::MakeDirs(path.substr(0, path.find_last_of('/')));
  testsupport::WriteFile(path,
                         "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
                         "printf '%s\\n' \"$line\" >> \"$0.calls\"\nexit " +
                             std::to_string(exit_status) + "\n",
                         0755);
}

inline std::vector<std::string> RecordedCalls(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(testsupport::ReadFile(path + ".calls"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace listenertest
