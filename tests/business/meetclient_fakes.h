// Test helpers for the client update and client log tests: a fake platform on a loopback port
// that records what it was sent, and a capture of standard output and standard error around a
// call (console lines, plain process log and logger lines without a file hook).
//
//   FakePlatform platform;
//   platform.server().Post("/x", [&](const httplib::Request& req, httplib::Response& res) {...});
//   platform.Start();
//   OutputCapture cap;
//   business::AutoUpdateMeet(platform.url());
//   cap.Stop();
//   EXPECT_THAT(cap.err(), HasSubstr("更新成功"));
#pragma once

#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "support/support.h"

namespace business::testing {

class FakePlatform {
 public:
  FakePlatform() {
    // One request per connection: a kept-alive connection would hold stop() for its idle timeout.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
  }
  ~FakePlatform() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  httplib::Server& server() { return server_; }
  // The socket already listens, so requests queue up until Start. Returns once the accept loop
  // runs: a stop() that came earlier would be lost and leave the loop waiting for ever.
  void Start() {
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    testsupport::WaitFor([this] { return server_.is_running(); });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class OutputCapture {
 public:
  OutputCapture() {
    std::fflush(nullptr);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    int out = ::open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
  }
  ~OutputCapture() { Stop(); }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  // Restores the streams and reads what was written.
  void Stop() {
    if (savedOut_ < 0) return;
    std::fflush(nullptr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
    out_ = testsupport::ReadFile(dir_ / "stdout");
    err_ = testsupport::ReadFile(dir_ / "stderr");
  }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  testsupport::TempDir dir_;
  int savedOut_ = -1;
  int savedErr_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace business::testing
