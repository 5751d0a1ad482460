// Our HTTP router: routes by method and exact path, middleware chains, the default stack, and the
// JSON, text and HTML rendering every listener uses. The transport behind it is not exposed.
//
//   http::Router r;                       // default stack: request logger + recovery
//   r.Use(http::LogMiddleware());
//   r.GET("/test", indexHandler);
//   util::Status st = r.Run({"127.0.0.1", "::1"}, port);  // blocks until listening fails or Stop()
//
// Unknown paths, and known paths with another method, get 404 "404 page not found" (text/plain).
// A handler that throws gets 500 with an empty body; the failure is reported on standard error.
// What a client can make a listener hold is bounded by its Limits (limits.h; a request body
// above what its route takes, for one, is refused with 413 before any handler runs). Routes,
// middleware, limits and templates are set up before Run; they are read-only while serving.
//
// Handlers run on the thread that reads every connection, so they must not wait. A route whose
// handler may wait (an outbound call, a child process, an fsync) says so, and its whole chain runs
// on a worker of its class instead; a route that waits on the platform or the video bridge also
// gives the cheap answer its callers get when that class has no room (run through the same
// middleware, on the event thread):
//   r.POST("/OpenNewClient", OpenNewClient, http::kMayWait);
//   r.POST("/transfermsg", transfermsgHandler, http::kWaitsOnPlatform, transfermsgBusy);
// and a route whose body is small says so (BodySize):
//   r.POST("/getVersion", GetMeetVer, http::kNoWait, http::kCommandBody);
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/handler.h"
#include "http/limits.h"
#include "util/error.h"

namespace http {

// Whether a route's handler may wait, and on what; see the top of this file. Each waiting class
// has workers of its own (Limits), so no class can take the workers of another.
enum WaitMode {
  kNoWait,
  kMayWait,          // launches and other short waits (a child process, an fsync)
  kWaitsOnLogin,     // settings pages that ask PAM: a failed login holds its worker ~2 s
  kSavesSettings,    // the settings save: apart from the pages, so their failed logins cannot stall
                     // it
  kWaitsOnPlatform,  // a call to the platform or the video bridge; bounded queue, busy answer
};

// The body a route takes at most, by the limits of Limits: bodyBytes (kLargeBody, the default),
// settingsBodyBytes or commandBodyBytes. A larger declared body is answered 413 through the
// middleware (cross-origin headers and access line as always) before a byte of it is read.
enum BodySize {
  kLargeBody,
  kSettingsBody,
  kCommandBody,
};

class Router {
 public:
  Router();  // with the default stack
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void Use(HandlerFunc middleware);
  // The bounds Run and ServeConnection serve with; production values unless set.
  void SetLimits(const Limits& limits);
  // busy answers in place of handler when the route's class has no room (kWaitsOnPlatform);
  // without one such a request gets 503. body: the body the route takes.
  void Handle(const std::string& method, const std::string& path, HandlerFunc handler,
              WaitMode wait = kNoWait, HandlerFunc busy = nullptr, BodySize body = kLargeBody);
  void Handle(const std::string& method, const std::string& path, HandlerFunc handler,
              WaitMode wait, BodySize body) {
    Handle(method, path, std::move(handler), wait, nullptr, body);
  }
  template <class... Options>
  void GET(const std::string& path, HandlerFunc handler, Options&&... options) {
    Handle("GET", path, std::move(handler), std::forward<Options>(options)...);
  }
  template <class... Options>
  void POST(const std::string& path, HandlerFunc handler, Options&&... options) {
    Handle("POST", path, std::move(handler), std::forward<Options>(options)...);
  }

  // Parses every file matching the pattern (for example "<root>/web/html/*") as a template named
  // by its base name. Fails when nothing matches or a file does not parse.
  util::Status LoadHTMLGlob(const std::string& pattern);

  // Listens on port at each of hosts and returns once serving (OK), or the error; kCancelled after
  // Stop(). Wait blocks until Stop; Run is Listen then Wait, and returns the error or kCancelled.
  util::Status Listen(const std::vector<std::string>& hosts, int port);
  void Wait();
  util::Status Run(const std::vector<std::string>& hosts, int port);
  // Stops serving; a later Listen is refused. Any thread.
  void Stop();
  // True while serving (tests).
  bool IsRunning() const;
  // The port being served (the one the system chose when given 0); 0 when not serving.
  int BoundPort() const;
  // Serves one already open connection (for example one end of a socketpair) on the calling
  // thread with the same transport as Run, until it ends; closes fd (fuzzing, tests). Routes
  // that may wait still run on a worker.
  void ServeConnection(int fd);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Turns off the router's own debug output (process-wide).
void SetReleaseMode();

}  // namespace http
