// Helpers for the web console's tests: a router served on a free loopback port for the life of
// the object, and an installation root holding the page templates of the source tree.
//
//   testsupport::InstallRoot root;                       // <tmp>/web/html/{config,check}.html
//   consoletest::Served web(server::NewListenerRouter(), [](server::Router& r) { ... });
//   httplib::Client cli = web.Client();
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "server/router.h"
#include "support/support.h"
#include "util/error.h"
#include "util/seams.h"

namespace consoletest {

// Serves a router on 127.0.0.1 until destruction.
class Served {
 public:
  explicit Served(std::unique_ptr<server::Router> r) : r_(std::move(r)) {
    port_ = testsupport::FreePort();
    thread_ = std::thread([this] { result_ = r_->Run("127.0.0.1", port_); });
    testsupport::WaitFor([this] { return r_->IsRunning(); });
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

// A temporary installation root with the templates copied from the source tree, made the
// installation root of this process for the object's lifetime.
class InstallRoot {
 public:
  explicit InstallRoot(bool with_templates = true) {
    if (with_templates) {
      std::filesystem::create_directories(dir_ / "web");
      std::filesystem::copy(testsupport::SourceDir() + "/web/html", dir_ / "web/html",
                            std::filesystem::copy_options::recursive);
    }
    util::SetInstallRootForTesting(dir_.path());
  }
  ~InstallRoot() { util::SetInstallRootForTesting(std::nullopt); }
  InstallRoot(const InstallRoot&) = delete;
  InstallRoot& operator=(const InstallRoot&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  testsupport::TempDir dir_;
};

}  // namespace consoletest
