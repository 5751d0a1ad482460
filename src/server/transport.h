// The HTTP transport under the router: cpp-httplib's server with our own connection handling.
//
//   server::internal::Transport svr;   // configured like any httplib::Server
//   svr.new_task_queue = [] { return new server::internal::ElasticTaskQueue(512, 3s); };
//
// ElasticTaskQueue: each keep-alive connection holds a thread while it is open, so a fixed pool
// lets a few idle browser connections starve every other client; this queue grows up to a cap
// and lets threads that sat idle go.
//
// Transport: serves each connection with a stream that refuses a line (request line, header, chunk
// size) longer than kMaxLineBytes instead of buffering it without bound, waits for the next
// keep-alive request without polling, keeps pipelined requests, and closes the connection when a
// handler asked for it (a body left unread cannot be followed by another request).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace server::internal {

inline constexpr size_t kMaxLineBytes = 64 << 10;

class ElasticTaskQueue : public httplib::TaskQueue {
 public:
  ElasticTaskQueue(size_t max_threads, std::chrono::milliseconds idle_limit);
  ~ElasticTaskQueue() override;

  void enqueue(std::function<void()> fn) override;
  // Runs what is queued, then ends and joins every thread.
  void shutdown() override;

  size_t ThreadCount();

 private:
  void work(std::list<std::thread>::iterator self);
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const size_t maxThreads_;
  const std::chrono::milliseconds idleLimit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

class Transport : public httplib::Server {
 public:
  // Called by a handler: the connection it runs on ends after the current reply.
  static void CloseAfterReply();
  // After binding: the transport listens with a backlog of 5, so a burst of new connections has
  // SYNs dropped and waits a second for the retransmission. Give it the system's maximum.
  void RaiseBacklog();
  // Serves one connection that is already open, on the calling thread, exactly as an accepted one
  // (requests until the peer stops sending or the connection must close), then closes it. The
  // transport need not listen. For fuzzing and tests: the peer can be one end of a socketpair.
  bool ServeConnection(socket_t sock);

 private:
  bool process_and_close_socket(socket_t sock) override;

  bool standalone_ = false;  // serving through ServeConnection: no listening socket to watch
};

}  // namespace server::internal
