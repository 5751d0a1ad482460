// Helpers for the listener tests: a router served on a free loopback port, and recording stand-ins
// at fixed paths. Raw exchanges and the client are in support/http_client.h, log capture in
// support/capture.h.
//
//   listenertest::Served srv(server::NewHttpServerRouter());
//   testsupport::LogCapture log;
//   auto res = srv.Client()->Get("/test");
//   EXPECT_THAT(log.Text(), HasSubstr("GET /test"));
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "support/http_client.h"
#include "support/support.h"
#include "util/error.h"

namespace listenertest {

// Serves a router on 127.0.0.1 (or, inside a private network namespace, on another address of
// its own) until destruction.
class Served {
 public:
  explicit Served(std::unique_ptr<http::Router> r, std::string address = "127.0.0.1")
      : r_(std::move(r)), address_(address) {
    thread_ = std::thread([this, address] { result_ = r_->Run({address}, 0); });
    EXPECT_TRUE(testsupport::WaitFor([this] { return r_->IsRunning(); }));
    port_ = r_->BoundPort();
  }
  ~Served() {
    r_->Stop();
    thread_.join();
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::unique_ptr<testsupport::HttpClient> Client() const {
    return std::make_unique<testsupport::HttpClient>(port_, address_);
  }

 private:
  std::unique_ptr<http::Router> r_;
  std::string address_;
  int port_ = 0;
  util::Status result_;
  std::thread thread_;
};

// Resident memory of this process, in KiB.
inline long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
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

// Hands requests to r.ServeConnection over a socket pair, as one client that sends them all and
// then stops sending, and returns every byte of the replies.
inline std::string ServeOverSocketPair(http::Router& r, const std::string& requests) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EXPECT_EQ(::write(fds[0], requests.data(), requests.size()),
            static_cast<ssize_t>(requests.size()));
  ::shutdown(fds[0], SHUT_WR);
  r.ServeConnection(fds[1]);  // returns once the peer has stopped sending; closes fds[1]
  std::string replies;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) replies.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return replies;
}

}  // namespace listenertest
