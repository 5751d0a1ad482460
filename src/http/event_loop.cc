#include "http/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/log.h"

namespace http::internal {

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

EventLoop::EventLoop()
    : epollFd_(mustCreate(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
      wakeFd_(mustCreate(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd")),
      events_(kEventsPerWait) {
  epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered: read until drained
  ev.data.ptr = nullptr;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

EventLoop::~EventLoop() {
  ::close(wakeFd_);
  ::close(epollFd_);
}

util::Status EventLoop::Watch(int fd, uint32_t events, Watcher* watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return util::Status::Error(std::string("epoll_ctl: ") + std::strerror(errno));
  }
  return util::Status::OK();
}

void EventLoop::Unwatch(int fd) { ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::Rewatch(int fd, uint32_t events, Watcher* watcher) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = watcher;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);  // fails only for a descriptor never watched
}

void EventLoop::Post(std::function<void()> task) {
  bool first;
  {
    util::MutexLock lock(&mu_);
    first = posted_.empty();
    posted_.push_back(std::move(task));
  }
  // Only the first task of a batch needs to wake the loop; it takes the whole batch.
  if (first) Wake();
}

void EventLoop::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a counter already at its maximum still wakes the loop
}

void EventLoop::Turn(int timeoutMs) {
  int n = ::epoll_wait(epollFd_, events_.data(), static_cast<int>(events_.size()), timeoutMs);
  turnStart_ = std::chrono::steady_clock::now();
  bool woken = false;
  size_t ready = n > 0 ? static_cast<size_t>(n) : 0;
  for (size_t i = 0; i < ready; ++i) {
    auto* watcher = static_cast<Watcher*>(events_[i].data.ptr);
    if (watcher == nullptr) {
      woken = true;
      continue;
    }
    watcher->OnEvents(events_[i].events);
  }
  if (woken) {
    uint64_t count;
    ssize_t r = ::read(wakeFd_, &count, sizeof count);
    (void)r;
  }
  {
    util::MutexLock lock(&mu_);
    if (posted_.empty()) return;
    running_.swap(posted_);
  }
  for (auto& task : running_) task();
  running_.clear();
}

}  // namespace http::internal
