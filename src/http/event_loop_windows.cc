// WSAPoll over every registered socket, once per turn: slower than epoll for many connections,
// but the agent's listeners hold a few. WSAPoll reports levels; the edges the engine is written for
// are kept by leaving a reported direction out of the wait until its watcher rearms it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/event_loop.h"
#include "util/log.h"

namespace http::internal {

namespace {

constexpr uint32_t kDirections = kReadable | kWritable;

SHORT pollEvents(uint32_t armed) {
  SHORT e = 0;
  if (armed & kReadable) e |= POLLRDNORM;
  if (armed & kWritable) e |= POLLWRNORM;
  return e;
}

uint32_t loopEvents(SHORT revents) {
  uint32_t e = 0;
  if (revents & (POLLRDNORM | POLLRDBAND)) e |= kReadable;
  if (revents & POLLWRNORM) e |= kWritable;
  // A peer's orderly close shows as a hang-up: what it sent before is still to be read.
  if (revents & POLLHUP) e |= kHangUp | kPeerClosed | kReadable;
  if (revents & (POLLERR | POLLNVAL)) e |= kError;
  return e;
}

[[noreturn]] void fail(const char* what) {
  util::Console(std::string("event loop: ") + what + ": error " +
                std::to_string(::WSAGetLastError()));
  std::abort();
}

// A datagram socket connected to itself on loopback: any thread sends it a byte to end a wait.
SOCKET wakeSocket() {
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  u_long nonBlocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    fail("wake-up socket");
  }
  return s;
}

}  // namespace

struct EventLoop::Backend {
  struct Entry {
    uint32_t events = 0;  // as registered
    uint32_t armed = 0;   // the directions waited for now
    Watcher* watcher = nullptr;
    uint64_t generation = 0;  // tells a registration from a later one of a reused socket
  };
  struct Polled {
    SOCKET socket;
    uint64_t generation;
  };

  SOCKET wake = INVALID_SOCKET;
  uint64_t registrations = 0;
  // Loop's thread only, apart from wake.
  std::unordered_map<SOCKET, Entry> watched;
  std::vector<WSAPOLLFD> fds;
  std::vector<Polled> polled;
};

// Winsock counts its users: every loop is one, so sockets work while any loop exists.
EventLoop::EventLoop() : backend_(std::make_unique<Backend>()) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) fail("WSAStartup");
  backend_->wake = wakeSocket();
}

EventLoop::~EventLoop() {
  ::closesocket(backend_->wake);
  ::WSACleanup();
}

util::Status EventLoop::Watch(int fd, uint32_t events, Watcher* watcher) {
  auto s = static_cast<SOCKET>(fd);
  if (backend_->watched.count(s) != 0)
    return util::Status::Error("WSAPoll: socket already watched");
  backend_->watched[s] = Backend::Entry{events, events, watcher, ++backend_->registrations};
  return util::Status::OK();
}

void EventLoop::Unwatch(int fd) { backend_->watched.erase(static_cast<SOCKET>(fd)); }

void EventLoop::Rewatch(int fd, uint32_t events, Watcher* watcher) {
  auto it = backend_->watched.find(static_cast<SOCKET>(fd));
  if (it == backend_->watched.end()) return;
  it->second.events = events;
  it->second.armed = events;
  it->second.watcher = watcher;
}

void EventLoop::Rearm(int fd, uint32_t events) {
  auto it = backend_->watched.find(static_cast<SOCKET>(fd));
  if (it != backend_->watched.end()) it->second.armed |= events & it->second.events & kDirections;
}

void EventLoop::Wake() {
  char one = 1;
  ::send(backend_->wake, &one, 1, 0);  // a full buffer already holds a wake-up
}

void EventLoop::Turn(int timeoutMs) {
  Backend& b = *backend_;
  b.fds.clear();
  b.polled.clear();
  b.fds.push_back(WSAPOLLFD{b.wake, POLLRDNORM, 0});
  b.polled.push_back(Backend::Polled{b.wake, 0});
  for (const auto& [socket, entry] : b.watched) {
    SHORT e = pollEvents(entry.armed);
    if (e == 0) continue;
    b.fds.push_back(WSAPOLLFD{socket, e, 0});
    b.polled.push_back(Backend::Polled{socket, entry.generation});
  }
  int n = ::WSAPoll(b.fds.data(), static_cast<ULONG>(b.fds.size()), timeoutMs);
  turnStart_ = std::chrono::steady_clock::now();
  if (n > 0 && b.fds[0].revents != 0) {
    char drain[64];
    while (::recv(b.wake, drain, sizeof drain, 0) > 0) {
    }
  }
  for (size_t i = 1; n > 0 && i < b.fds.size(); ++i) {
    if (b.fds[i].revents == 0) continue;
    // A watcher told earlier in this turn may have unwatched this socket, or closed it and watched
    // a new one under the same handle.
    auto it = b.watched.find(b.polled[i].socket);
    if (it == b.watched.end() || it->second.generation != b.polled[i].generation) continue;
    Backend::Entry& entry = it->second;
    uint32_t events = loopEvents(b.fds[i].revents);
    events &= entry.events | kError | kHangUp;
    if (entry.events & kEdgeTriggered) {
      // A hang-up or an error stays reported: nothing more is waited for until the watcher has
      // read what is left and rearms.
      entry.armed &= (events & (kHangUp | kError)) ? 0 : ~events;
    }
    Watcher* watcher = entry.watcher;
    if (events != 0) watcher->OnEvents(events);
  }
  runPosted();
}

}  // namespace http::internal
