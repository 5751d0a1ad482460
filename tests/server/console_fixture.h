// Helpers for the web console's tests: a router served on a free loopback port for the life of
// the object, and an installation root holding the page templates of the source tree.
//
//   testsupport::InstallRoot root;                       // <tmp>/web/html/{config,check}.html
//   consoletest::Served web(server::NewListenerRouter(), [](http::Router& r) { ... });
//   testsupport::HttpClient cli = web.Client();
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/testing.h"
#include "http/limits.h"
#include "http/router.h"
#include "server/launch_api.h"
#include "support/http_client.h"
#include "support/listener_harness.h"
#include "support/support.h"
#include "util/error.h"
#include "util/testing.h"

namespace consoletest {

// Serves a router on 127.0.0.1 until destruction.
using Served = listenertest::Served;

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

// The launch listener with an inline echo route, served with the limits given.
class EchoListenerTest : public ::testing::Test {
 protected:
  void serve(const http::Limits& limits) {
    config::SetAppConfigForTesting(config::NewConfig());
    auto r = server::NewHttpServerRouter();
    r->POST("/echo", [](http::Context& c) { c.Data(200, "text/plain", c.Body()); });
    r->SetLimits(limits);
    srv_ = std::make_unique<listenertest::Served>(std::move(r));
  }
  ~EchoListenerTest() override {
    srv_.reset();
    config::SetAppConfigForTesting(config::Config());
  }
  int port() const { return srv_->port(); }

  InstallRoot root_{false};
  std::unique_ptr<listenertest::Served> srv_;
};

}  // namespace consoletest
