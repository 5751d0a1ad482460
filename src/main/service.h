// The agent's own service layer over systemd: a unit file in util::UnitDirectory() and
// `systemctl` found on PATH. No init-system library is involved.
//
//   main_pkg::BlockStopSignals();  // first thing in main, before any thread exists
//   main_pkg::ServiceConfig cfg{.Name = "oriqsteward", .DisplayName = "Oriqsteward"};
//   std::unique_ptr<main_pkg::Service> svc;
//   util::Status st = main_pkg::NewService(callbacks, cfg, &svc);
//   st = svc->Run();                       // Start, wait for SIGTERM/SIGINT, Stop
//   st = main_pkg::Control(*svc, "install");  // or start, stop, restart, uninstall
//
// A Service is used from the main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace main_pkg {

// What the service is registered as.
struct ServiceConfig {
  std::string Name;         // unit name without ".service"
  std::string DisplayName;  // shown in messages; Name when empty
  std::string Description;
  std::vector<std::string>
      Dependencies;  // lines put verbatim into [Unit], e.g. "After=network.target"
};

class Service;

// The callbacks of the running service. Stop may end the process instead of returning.
struct ServiceCallbacks {
  std::function<util::Status(Service&)> Start;
  std::function<util::Status(Service&)> Stop;
};

class Service {
 public:
  Service(ServiceCallbacks callbacks, ServiceConfig config);

  // Calls Start, blocks until SIGTERM or SIGINT arrives, then calls Stop. Fails when Start fails
  // or the wait cannot be made.
  util::Status Run();

  // Writes the unit file (refused when one exists), reloads systemd and enables the unit. When a
  // systemctl step fails the unit file is removed again and the error says so.
  util::Status Install();
  // Disables the unit, removes its file (fails when there is none) and reloads systemd. A failing
  // systemctl does not keep the file: it is removed anyway (with the link enable made), and the
  // systemctl failure goes to the plain process log.
  util::Status Uninstall();
  util::Status Start();
  util::Status Stop();
  util::Status Restart();

  // The display name, or the name when the display name is empty.
  std::string String() const;
  // <UnitDirectory()>/<Name>.service
  std::string UnitPath() const;

 private:
  util::Status systemctl(const std::vector<std::string>& args) const;

  ServiceCallbacks callbacks_;
  ServiceConfig config_;
};

// Creates the service object; fails when the record has no usable name.
util::Status NewService(ServiceCallbacks callbacks, ServiceConfig config,
                        std::unique_ptr<Service>* out);

// Performs one of "start", "stop", "restart", "install", "uninstall". Every failure, an unknown
// word included, reads "Failed to <word> <display text>: <reason>".
util::Status Control(Service& service, std::string_view action);

// The unit file that Install writes for the executable at execPath. Fails for a path systemd
// would reject: not absolute, or holding control characters, quotes or backslashes.
util::Status RenderUnit(const ServiceConfig& config, const std::string& execPath,
                        std::string* unit);

// Blocks SIGTERM and SIGINT in the calling thread, so every thread started after it inherits the
// block and Run can take the signals with sigwait. Call before any thread is started.
void BlockStopSignals();
// Lets SIGTERM and SIGINT act normally again on the calling thread (used by the control actions,
// so an interrupted `systemctl` call can still be broken off with Ctrl-C).
void UnblockStopSignals();

}  // namespace main_pkg
