// The HTTP transport under the router: event threads, each running its own edge-triggered
// loop (event_loop.h: epoll, WSAPoll on Windows), read and write every connection, parse requests
// with our own strict parser (request_parser.h) and write every reply byte themselves. A connection
// is registered once; a request costs one read and one write, and no call to re-arm it. A request
// is answered inline on its event thread, unless the dispatcher says its handler may wait; then it
// runs on a worker (worker_pool.h) and its reply is handed back to the connection, so a waiting
// handler holds up no other connection. Here: starting, stopping and accepting; the parts are
// listen_socket.h (binding), transport_state.h (what the parts share), serve_loop.h (the event
// threads) and connection.h (one connection).
//
//   http::internal::Transport t(dispatcher);
//   util::Status st = t.Listen({"127.0.0.1", "::1"}, 30222);  // bound and serving when it returns
//   OK t.Wait();                                       // until Stop()
//
// What a client can make the agent hold is bounded here, by the Limits the transport is given
// (limits.h), each with its answer, and the connection is closed after each of these answers:
//   request head over headBytes (however its bytes arrive), or over headerFields 431
//   head not complete headDeadline after its first byte                         closed
//   body not in by the body deadline (bodyDeadline, extended as bytes arrive)   408
//   declared body over what its route takes (answered by the middleware: an access line) 413
//   chunked body (chunk extensions counted) growing past what its route takes    413
//   body past what the listener's bodies may hold together (bodyMemory, charged
//   by the bytes received), or past one peer's share of it (bodyMemoryPerPeer)   503
//   Content-Encoding other than identity (bodies are never decompressed)        415
//   Content-Length with Transfer-Encoding, a list, or not plain digits          400
//   a folded header line (obs-fold), a malformed request line or header         400
// Idle keep-alive connections are closed after the idle limit and hold no read buffer (reads go
// into a buffer of the event thread). Each listener caps its open connections; beyond the cap a
// connection is accepted and closed, and so is one from a peer that holds connectionsPerPeer
// already: a local user for a loopback connection (the uid of its client socket, looked up once
// when the connection starts), the address for any other. Handlers that may wait run on workers of
// their class (WorkClass), so one class cannot take the workers of another; a class with a queue
// bound answers what does not fit with the route's busy answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/dispatcher.h"
#include "http/limits.h"
#include "util/error.h"

namespace http::internal {

struct TransportState;

class Transport {
 public:
  explicit Transport(Dispatcher dispatcher, const Limits& limits = Limits());
  ~Transport();  // stops
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Binds port on each of hosts (SO_REUSEADDR, never port sharing) and starts serving them all in
  // the background. "::1" among several is left out where this computer has no IPv6; any other
  // address that cannot be bound fails the whole call.
  util::Status Listen(const std::vector<std::string>& hosts, int port);
  // Blocks until Stop.
  void Wait();
  // Serves one already open connection (one end of a socketpair, for example) on the calling
  // thread until it ends; closes fd. Not combined with Listen on the same object.
  void ServeConnection(int fd);
  // Stops accepting, lets running handlers finish, closes every connection. Idempotent.
  void Stop();
  bool Listening() const;
  // The port Listen bound (the one the system chose when asked for 0); 0 before.
  int Port() const;
  // Connections this transport holds open.
  size_t OpenConnections() const;

 private:
  std::shared_ptr<TransportState> state_;
};

}  // namespace http::internal
