#include "server/transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace server::internal {

namespace {

thread_local bool t_closeAfterReply = false;

constexpr int kStopCheckMillis = 200;

long long toMillis(time_t sec, time_t usec) {
  return static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000;
}

// Waits until fd is ready for events; > 0 ready, 0 timed out, < 0 failed.
int waitReady(int fd, short events, long long timeoutMillis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && (p.revents & (POLLERR | POLLNVAL)) != 0 && (p.revents & events) == 0) return -1;
    return r;
  }
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

// One connection's byte stream, buffered, with the line guard.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, long long readMillis, long long writeMillis)
      : fd_(fd), readMillis_(readMillis), writeMillis_(writeMillis) {}

  bool is_readable() const override {
    if (off_ < len_) return true;
    if (!const_cast<ConnectionStream*>(this)->Flush()) return false;
    return waitReady(fd_, POLLIN, readMillis_) > 0;
  }
  bool is_writable() const override { return waitReady(fd_, POLLOUT, writeMillis_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (off_ == len_) {
      // Whatever the client is to see before it sends more (a 100 Continue) goes out first.
      if (!Flush()) return -1;
      ssize_t n = receive(MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (waitReady(fd_, POLLIN, readMillis_) <= 0) return -1;
        n = receive(0);
      }
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t k = std::min(size, len_ - off_);
    // The transport reads protocol lines a byte at a time and bodies in blocks.
    if (size == 1) {
      if (buf_[off_] == '\n') {
        lineBytes_ = 0;
      } else if (++lineBytes_ > kMaxLineBytes) {
        return -1;
      }
    } else {
      lineBytes_ = 0;
    }
    std::memcpy(ptr, buf_ + off_, k);
    off_ += k;
    return static_cast<ssize_t>(k);
  }

  // The transport writes a reply's status line and headers, then its body, in two calls. A small
  // block that ends the headers is held back and goes out with what follows in one send, so a
  // reply is one segment instead of two; Flush sends a held block before the connection waits for
  // the client or closes.
  ssize_t write(const char* ptr, size_t size) override {
    if (pending_.empty() && size <= kHoldBytes && endsHeaders(ptr, size)) {
      pending_.assign(ptr, size);
      return static_cast<ssize_t>(size);
    }
    while (!pending_.empty()) {
      iovec iov[2] = {{pending_.data(), pending_.size()}, {const_cast<char*>(ptr), size}};
      ssize_t n = sendv(iov, size > 0 ? 2 : 1);
      if (n < 0) return -1;
      size_t sent = static_cast<size_t>(n);
      if (sent < pending_.size()) {
        pending_.erase(0, sent);
        continue;
      }
      pending_.clear();
      return static_cast<ssize_t>(sent - iov[0].iov_len);
    }
    ssize_t n = send(ptr, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!is_writable()) return -1;
      n = send(ptr, size, 0);
    }
    return n;
  }

  // Sends a held-back block; false when the connection failed.
  bool Flush() {
    while (!pending_.empty()) {
      iovec iov{pending_.data(), pending_.size()};
      ssize_t n = sendv(&iov, 1);
      if (n < 0) return false;
      pending_.erase(0, static_cast<size_t>(n));
    }
    return true;
  }

  // The addresses of a connection do not change: asked once, not for every request.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (remotePort_ < 0) addressOf(fd_, true, remoteIp_, remotePort_);
    ip = remoteIp_;
    port = remotePort_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (localPort_ < 0) addressOf(fd_, false, localIp_, localPort_);
    ip = localIp_;
    port = localPort_;
  }
  socket_t socket() const override { return fd_; }

  bool HasBuffered() const { return off_ < len_; }

 private:
  ssize_t receive(int flags) {
    ssize_t n;
    do {
      n = ::recv(fd_, buf_, sizeof buf_, flags);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  ssize_t send(const char* ptr, size_t size, int flags) {
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL | flags);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  // One gathered send, waiting (up to the write timeout) while the socket buffer is full.
  ssize_t sendv(iovec* iov, size_t count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !is_writable()) return -1;
    }
  }
  static bool endsHeaders(const char* ptr, size_t size) {
    return size >= 4 && std::memcmp(ptr + size - 4, "\r\n\r\n", 4) == 0;
  }

  static constexpr size_t kHoldBytes = 8 << 10;

  int fd_;
  long long readMillis_;
  long long writeMillis_;
  char buf_[16 << 10];
  size_t off_ = 0;
  size_t len_ = 0;
  size_t lineBytes_ = 0;
  mutable std::string remoteIp_, localIp_;
  mutable int remotePort_ = -1, localPort_ = -1;
  std::string pending_;  // held-back headers, see write
};

}  // namespace

void Transport::CloseAfterReply() { t_closeAfterReply = true; }

void Transport::RaiseBacklog() {
  socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
}

bool Transport::ServeConnection(socket_t sock) {
  standalone_ = true;
  return process_and_close_socket(sock);
}

bool Transport::process_and_close_socket(socket_t sock) {
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ConnectionStream strm(sock, toMillis(read_timeout_sec_, read_timeout_usec_),
                        toMillis(write_timeout_sec_, write_timeout_usec_));
  auto nextRequestArrives = [&] {
    if (!strm.Flush()) return false;
    if (strm.HasBuffered()) return true;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    for (;;) {
      if (!standalone_ && svr_sock_ == INVALID_SOCKET) return false;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      int r = waitReady(sock, POLLIN, std::min<long long>(left, kStopCheckMillis));
      if (r != 0) return r > 0;
    }
  };
  bool ret = false;
  bool forced = false;
  for (size_t count = keep_alive_max_count_; count > 0 && nextRequestArrives(); --count) {
    bool connectionClosed = false;
    t_closeAfterReply = false;
    ret = process_request(strm, count == 1, connectionClosed, nullptr);
    forced = t_closeAfterReply;
    t_closeAfterReply = false;
    if (!ret || connectionClosed || forced) break;
  }
  strm.Flush();
  if (forced) {
    // Let the reply reach the client before the unread rest of its request makes the close a
    // reset: stop sending, then swallow what is still coming for a moment.
    ::shutdown(sock, SHUT_WR);
    char sink[16 << 10];
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    size_t drained = 0;
    while (drained < (4u << 20) && std::chrono::steady_clock::now() < until &&
           waitReady(sock, POLLIN, 100) > 0) {
      ssize_t n = ::recv(sock, sink, sizeof sink, 0);
      if (n <= 0) break;
      drained += static_cast<size_t>(n);
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

ElasticTaskQueue::ElasticTaskQueue(size_t max_threads, std::chrono::milliseconds idle_limit)
    : maxThreads_(max_threads == 0 ? 1 : max_threads), idleLimit_(idle_limit) {}

ElasticTaskQueue::~ElasticTaskQueue() { shutdown(); }

void ElasticTaskQueue::enqueue(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  joinFinished(lock);
  jobs_.push_back(std::move(fn));
  // Only a thread that is waiting can take the job at once; otherwise start one.
  if (idle_ >= jobs_.size() || threads_.size() >= maxThreads_) {
    cv_.notify_one();
    return;
  }
  threads_.emplace_back();
  auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { work(self); });
}

void ElasticTaskQueue::shutdown() {
  std::unique_lock<std::mutex> lock(mu_);
  shutdown_ = true;
  cv_.notify_all();
  while (!threads_.empty()) cv_.wait(lock);
  joinFinished(lock);
}

size_t ElasticTaskQueue::ThreadCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

void ElasticTaskQueue::work(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (shutdown_) break;
      ++idle_;
      bool woken = cv_.wait_for(lock, idleLimit_, [this] { return shutdown_ || !jobs_.empty(); });
      --idle_;
      if (!woken) break;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  // Hand our own thread object to whoever comes next; it cannot join itself. The threads that ended
  // before us are joined by us now rather than at the next connection: until it is joined an ended
  // thread keeps its stack mapped, and after a burst that is one touched stack per thread of it.
  std::vector<std::thread> before;
  before.swap(finished_);
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  cv_.notify_all();
  lock.unlock();
  for (auto& t : before) t.join();
}

void ElasticTaskQueue::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done;
  done.swap(finished_);
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

}  // namespace server::internal
