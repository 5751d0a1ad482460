// What the HTTP client tests share: a record of what a fake platform saw, an echoing handler that
// fills it, and a count of this process's open descriptors for the leak checks.
#pragma once

#include <dirent.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.h"

namespace client::httpclienttest {

// What the fake saw. Declared before the FakeServer whose handler writes it, so the fake's server
// thread has stopped before it goes.
struct Seen {
  std::mutex mu;
  std::string body;
  std::string contentType;
  std::string contentLength;
  bool expect = false;
  std::string method;
  std::vector<int> remotePorts;
};

// Answers every POST on /echo with the given status and the request body prefixed by "got:".
inline void echo(testsupport::FakeServer& fake, Seen& seen, int status = 200) {
  fake.Post("/echo",
            [&seen, status](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
              std::lock_guard<std::mutex> lock(seen.mu);
              seen.body = req.body;
              seen.method = req.method;
              seen.contentType = req.Header("Content-Type");
              seen.contentLength = req.Header("Content-Length");
              seen.expect = req.HasHeader("Expect");
              seen.remotePorts.push_back(req.remotePort);
              res.status = status;
              res.SetContent("got:" + req.body, "text/plain");
            });
}

inline int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace client::httpclienttest
