#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "http/event_loop.h"
#include "util/log.h"

namespace http::internal {

static_assert(kReadable == EPOLLIN && kWritable == EPOLLOUT && kError == EPOLLERR &&
              kHangUp == EPOLLHUP && kPeerClosed == EPOLLRDHUP && kEdgeTriggered == EPOLLET);

namespace {

constexpr size_t kEventsPerWait = 256;

// Without its epoll or its wake-up descriptor the loop cannot serve anything; both fail only when
// the process is out of descriptors or memory at startup.
int mustCreate(int fd, const char* what) {
  if (fd < 0) {
    util::Console(std::string("event loop: ") + what + ": " + std::strerror(errno));
    std::abort();
  }
  return fd;
}

}  // namespace

struct EventLoop::Backend {
  int epollFd = -1;
  int wakeFd = -1;
  std::vector<epoll_event> events;  // loop's thread only
};

EventLoop::EventLoop() : backend_(std::make_unique<Backend>()) {
  backend_->epollFd = mustCreate(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
  backend_->wakeFd = mustCreate(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
  backend_->events.resize(kEventsPerWait);
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: read until drained
  ev.data.ptr = nullptr;
  ::epoll_ctl(backend_->epollFd, EPOLL_CTL_ADD, backend_->wakeFd, &ev);
}

EventLoop::~EventLoop() {
  ::close(backend_->wakeFd);
  ::close(backend_->epollFd);
}

util::Status EventLoop::Watch(int fd, uint32_t events, Watcher* watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher;
  if (::epoll_ctl(backend_->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return util::Status::Error(std::string("epoll_ctl: ") + std::strerror(errno));
  }
  return util::Status::OK();
}

void EventLoop::Unwatch(int fd) { ::epoll_ctl(backend_->epollFd, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::Rewatch(int fd, uint32_t events, Watcher* watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher;
  ::epoll_ctl(backend_->epollFd, EPOLL_CTL_MOD, fd,
              &ev);  // fails only for a descriptor never watched
}

// The kernel reports the next edge by itself.
void EventLoop::Rearm(int, uint32_t) {}

void EventLoop::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(backend_->wakeFd, &one, sizeof one);
  (void)n;  // a counter already at its maximum still wakes the loop
}

void EventLoop::Turn(int timeoutMs) {
  std::vector<epoll_event>& events = backend_->events;
  int n =
      ::epoll_wait(backend_->epollFd, events.data(), static_cast<int>(events.size()), timeoutMs);
  turnStart_ = std::chrono::steady_clock::now();
  bool woken = false;
  size_t ready = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t i = 0; i < ready; ++i) {
    auto* watcher = static_cast<Watcher*>(events[i].data.ptr);
    if (watcher == nullptr) {
      woken = true;
      continue;
    }
    watcher->OnEvents(events[i].events);
  }
  if (woken) {
    uint64_t count;
    ssize_t r = ::read(backend_->wakeFd, &count, sizeof count);
    (void)r;
  }
  runPosted();
}

}  // namespace http::internal
