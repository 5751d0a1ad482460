// bench/fleet.sh: the stand-in platform of a fleet. Answers every registration with the broker's
// address and credentials and every usage report with success, on the project's own router, and
// counts the requests of each second so the power-on storm's peak can be read afterwards.
//
//   oriq_fleet_platform HOST BROKER_HOST BROKER_PORT BROKER_USER BROKER_PASSWORD PORT_FILE COUNTS
//
// Listens on HOST at a port the system picks and writes that port to PORT_FILE once it accepts
// connections. COUNTS is rewritten every second with one line per second that saw requests,
// "EPOCH_SECOND REGISTRATIONS REPORTS". Runs until SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "http/router.h"
#include "util/json.h"

namespace {

struct Tally {
  long long registrations = 0;
  long long reports = 0;
};

std::mutex g_mu;
std::map<long long, Tally> g_seconds;  // GUARDED_BY(g_mu)

long long epochSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void count(long long Tally::*field) {
  std::lock_guard<std::mutex> lock(g_mu);
  ++(g_seconds[epochSecond()].*field);
}

// Written beside and renamed over, so a reader never sees half a file.
void writeCounts(const std::string& path) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto& [second, t] : g_seconds) {
      text += std::to_string(second) + " " + std::to_string(t.registrations) + " " +
              std::to_string(t.reports) + "\n";
    }
  }
  std::string tmp = path + ".tmp";
  std::ofstream(tmp) << text;
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: %s HOST BROKER_HOST BROKER_PORT BROKER_USER BROKER_PASSWORD PORT_FILE "
                 "COUNTS\n",
                 argv[0]);
    return 2;
  }
  const std::string host = argv[1], portFile = argv[6], countsFile = argv[7];
  // The port travels as decimal digits in a JSON string, as the platform sends it.
  const util::json::Json answer = {
      {"custom",
       {{"code", "0"},
        {"rabbitmqusername", argv[4]},
        {"rabbitmqpassword", argv[5]},
        {"rabbitmqpc", {{"rabbitip", argv[2]}, {"rabbitport", argv[3]}}}}},
      {"status", {{"code", 0}, {"text", "ok"}}}};
  const util::json::Json reported = {{"status", {{"code", 0}, {"text", "ok"}}}};

  // Blocked before any thread starts, so every thread inherits the mask and sigwait takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  http::SetReleaseMode();
  http::Router router;
  router.POST("/registerdevice", [&](http::Context& c) {
    count(&Tally::registrations);
    c.JSON(200, answer);
  });
  router.POST("/getCurrentStatus", [&](http::Context& c) {
    count(&Tally::reports);
    c.JSON(200, reported);
  });

  util::Status result;
  std::atomic<bool> ended{false};
  std::thread serving([&] {
    result = router.Run({host}, 0);
    ended = true;
  });
  while (!router.IsRunning() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ended) {
    serving.join();
    std::fprintf(stderr, "listen on %s: %s\n", host.c_str(), result.message().c_str());
    return 1;
  }
  std::ofstream(portFile) << router.BoundPort() << "\n";

  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      writeCounts(countsFile);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  int sig = 0;
  sigwait(&stopSignals, &sig);
  done = true;
  router.Stop();
  serving.join();
  writer.join();
  writeCounts(countsFile);
  return 0;
}
