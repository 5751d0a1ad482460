/*
 * Takes the event loops and the state they share from start to stop. Listen opens the sockets,
 * builds the loops and starts their threads, while ServeConnection runs one loop on the calling
 * thread for a descriptor that is already open. Stop, which the destructor also calls, shuts down
 * the handler pools before the loops.
 */
#include "server/transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "server/connection.h"
#include "server/listen_socket.h"
#include "server/serve_loop.h"
#include "util/mutex.h"

namespace server::internal {

Transport::Transport(Dispatcher dispatcher, const Limits& limits)
    : state_(std::make_shared<State>(std::move(dispatcher), limits)) {}

Transport::~Transport() { Stop(); }

util::Status Transport::Listen(const std::vector<std::string>& hosts, int port) {
  util::StatusOr<std::vector<int>> opened = OpenListeners(hosts, &port);
  if (!opened.ok()) return opened.status();
  const std::vector<int>& fds = opened.value();
  // Builds at least one loop even when eventThreads is 0, because loops[0] watches every listening
  // socket.
  for (size_t i = 0; i < std::max<size_t>(state_->limits.eventThreads, 1); ++i) {
    state_->loops.push_back(std::make_unique<Loop>(*state_));
  }
  for (int fd : fds) {
    state_->listeners.push_back(std::make_unique<State::ListeningSocket>(*state_, fd));
    util::Status watched =
        state_->loops[0]->events.Watch(fd, EPOLLIN, state_->listeners.back().get());
    if (!watched.ok()) return watched;
  }
  // Threads start only once all sockets are watched, so the early returns above leave no loop
  // thread running.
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
  // This is the loop just added only if the list was empty, so call it on a transport that has not
  // listened.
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
    // Only the first caller goes on; the destructor after an explicit Stop returns here.
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->listening = false;
  if (!state_->loops.empty() && !state_->listeners.empty()) {
    // Posted to the loop that watches the listeners; the captured pointer keeps the state alive
    // for the task.
    state_->loops[0]->events.Post([s = state_] { s->closeListeners(); });
  }
  // Handlers still running finish and hand their replies to loops that are still there.
  for (auto& pool : state_->pools) pool->Shutdown();
  for (auto& loop : state_->loops) {
    loop->stopping = true;
    loop->events.Wake();
  }
  for (auto& loop : state_->loops) {
    // A loop that ServeConnection ran on its caller's thread has none to join.
    if (loop->thread.joinable()) loop->thread.join();
  }
  state_->cv.SignalAll();
  state_->closeListeners();
  // Connections go with their loops and the handlers that hold them.
  state_->loops.clear();
}

bool Transport::Listening() const { return state_->listening.load(); }

size_t Transport::OpenConnections() const { return state_->open.load(); }

}  // namespace server::internal
