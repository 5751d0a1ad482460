#include "http/transport.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/connection.h"
#include "http/listen_socket.h"
#include "http/serve_loop.h"
#include "http/transport_state.h"
#include "util/mutex.h"

namespace http::internal {

namespace {

// Connections taken from the backlog per turn, so a flood of them cannot starve the rest.
constexpr int kAcceptsPerTurn = 64;

}  // namespace

Transport::Transport(Dispatcher dispatcher, const Limits& limits)
    : state_(std::make_shared<TransportState>(std::move(dispatcher), limits)) {}

Transport::~Transport() { Stop(); }

util::Status Transport::Listen(const std::vector<std::string>& hosts, int port) {
  util::StatusOr<std::vector<int>> opened = OpenListeners(hosts, &port);
  if (!opened.ok()) return opened.status();
  const std::vector<int>& fds = opened.value();
  for (size_t i = 0; i < std::max<size_t>(state_->limits.eventThreads, 1); ++i) {
    state_->loops.push_back(std::make_unique<Loop>(*state_));
  }
  for (int fd : fds) {
    state_->listeners.push_back(std::make_unique<TransportState::ListeningSocket>(*state_, fd));
    util::Status watched =
        state_->loops[0]->events.Watch(fd, kReadable, state_->listeners.back().get());
    if (!watched.ok()) return watched;
  }
  for (auto& loop : state_->loops) loop->StartThread();
  state_->port = port;
  state_->listening = true;
  return util::Status::OK();
}

int Transport::Port() const { return state_->port; }

void Transport::Wait() {
  util::MutexLock lock(&state_->mu);
  while (!state_->stopped) state_->cv.Wait(&state_->mu);
}

void Transport::ServeConnection(int fd) {
  state_->loops.push_back(std::make_unique<Loop>(*state_));
  Loop& loop = *state_->loops[0];
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    ::close(fd);
    return;
  }
  loop.Adopt(std::make_shared<Connection>(state_, fd, loop, std::string()));
  loop.Run(true);
}

void Transport::Stop() {
  {
    util::MutexLock lock(&state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->listening = false;
  if (!state_->loops.empty() && !state_->listeners.empty()) {
    state_->loops[0]->events.Post([s = state_] { s->closeListeners(); });
  }
  // Handlers still running finish and hand their replies to loops that are still there.
  for (auto& pool : state_->pools) pool->Shutdown();
  for (auto& loop : state_->loops) {
    loop->stopping = true;
    loop->events.Wake();
  }
  for (auto& loop : state_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  state_->cv.SignalAll();
  state_->closeListeners();
  // Connections go with their loops and the handlers that hold them.
  state_->loops.clear();
}

bool Transport::Listening() const { return state_->listening.load(); }

size_t Transport::OpenConnections() const { return state_->open.load(); }

void TransportState::acceptSome(int listenFd) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd =
        ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors, most likely: try again in a moment instead of spinning.
      watchListeners(0);
      acceptResumes = Clock::now() + std::chrono::milliseconds(50);
      return;
    }
    if (open.load() >= limits.connections) {
      ::close(fd);
      continue;
    }
    // The peer's count is taken when the connection starts, on its own loop: a local peer is
    // looked up first.
    Loop& target = *loops[nextLoop++ % loops.size()];
    auto c = std::make_shared<Connection>(shared_from_this(), fd, target, PeerKey(addr));
    if (&target == loops[0].get()) {
      target.Adopt(std::move(c));
    } else {
      target.events.Post([c = std::move(c), &target]() mutable { target.Adopt(std::move(c)); });
    }
  }
}

}  // namespace http::internal
