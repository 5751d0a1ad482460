#include "server/transport.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "server/event_loop.h"
#include "server/reply.h"
#include "server/request_parser.h"
#include "server/worker_pool.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace server::internal {

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 16 << 10;
// Deadlines are checked by sweeping a loop's connections, at most this often.
constexpr auto kSweepGap = std::chrono::milliseconds(100);
// Connections taken from the backlog per turn, so a flood of them cannot starve the rest.
constexpr int kAcceptsPerTurn = 64;
// A connection with no deadline: one waiting for its handler, which has limits of its own.
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

long maxBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return n;
  return SOMAXCONN;
}

// The descriptors the listeners' caps assume: the soft limit raised to the hard one.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// An address of the socket as text and its port; an IPv4 address on an IPv6 socket shows as
// IPv4. peer picks the other end (getpeername) or this one (getsockname); not an IP socket: "", 0.
void endpointOf(int fd, bool peer, std::string* ip, int* port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip->clear();
  *port = 0;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    *ip = text;
    *port = ntohs(in.sin_port);
    return;
  }
  if (addr.ss_family != AF_INET6) return;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
  *port = ntohs(in6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
    *ip = text;
    return;
  }
  ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  *ip = text;
  if (in6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    *ip += '%';
    *ip += ::if_indextoname(in6.sin6_scope_id, name) ? std::string(name)
                                                     : std::to_string(in6.sin6_scope_id);
  }
}

// The address of an accepted peer as bytes, an IPv4 address on an IPv6 socket as IPv4, so one
// host counts once whichever way it connects.
std::string peerKey(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
  }
  if (addr.ss_family != AF_INET6) return {};
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
  const char* bytes = reinterpret_cast<const char*>(&in6.sin6_addr);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return std::string(bytes + 12, 4);
  return std::string(bytes, sizeof in6.sin6_addr);
}

// True when the head (the bytes before its blank line) continues a field on the next line.
bool folded(std::string_view head) {
  for (size_t p = head.find("\r\n"); p != std::string_view::npos; p = head.find("\r\n", p + 2)) {
    if (p + 2 < head.size() && (head[p + 2] == ' ' || head[p + 2] == '\t')) return true;
  }
  return false;
}

}  // namespace

const std::string& Request::Header(std::string_view name) const {
  static const std::string kNone;
  for (const auto& [n, v] : headers) {
    if (util::EqualFoldAscii(n, name)) return v;
  }
  return kNone;
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (util::EqualFoldAscii(h.first, name)) return true;
  }
  return false;
}

namespace {
class Connection;
}  // namespace

// One event thread: its loop, and the connections it serves. A turn handles what became ready;
// what it produced goes out at its end: first the log lines the turn wrote (one write per output),
// then every reply, so a client that has its reply finds the request's lines written.
class Loop {
 public:
  explicit Loop(Transport::State& state) : state_(state) {}

  EventLoop events;
  std::thread thread;
  std::atomic<bool> stopping{false};

  // The loop's thread only, from here on.
  // Runs turns until Stop, or with untilIdle until no connection is left and no handler is away.
  void Run(bool untilIdle);
  void Adopt(std::shared_ptr<Connection> c);
  // Out of the loop's connections; freed at the end of the turn.
  void Forget(Connection* c);
  void QueueReply(std::shared_ptr<Connection> c) { replies_.push_back(std::move(c)); }
  void ReadSoon(std::shared_ptr<Connection> c) { toRead_.push_back(std::move(c)); }
  void DeadlineAt(Clock::time_point t) {
    if (t < nextSweep_) nextSweep_ = t;
  }
  size_t away = 0;  // handlers running on workers for this loop's connections

 private:
  void sweep(Clock::time_point now);
  void endTurn();
  int timeout(Clock::time_point now) const;

  Transport::State& state_;
  std::vector<std::shared_ptr<Connection>> conns_;
  std::vector<std::shared_ptr<Connection>> ended_;
  std::vector<std::shared_ptr<Connection>> replies_;  // to send at the end of this turn
  std::vector<std::shared_ptr<Connection>> sending_;
  std::vector<std::shared_ptr<Connection>> toRead_;  // readable, read in the next turn
  std::vector<std::shared_ptr<Connection>> reading_;
  Clock::time_point nextSweep_ = Clock::time_point::max();
};

struct Transport::State : std::enable_shared_from_this<Transport::State> {
  State(Dispatcher d, const Limits& l)
      : dispatcher(std::move(d)),
        limits(l),
        keepAlive(KeepAliveText(l)),
        bodyBudget(l.bodyMemory),
        pools{std::make_unique<WorkerPool>(l.workers, l.idleWorker),
              std::make_unique<WorkerPool>(l.loginWorkers, l.idleWorker),
              std::make_unique<WorkerPool>(l.saveWorkers, l.idleWorker),
              std::make_unique<WorkerPool>(l.platformWorkers, l.idleWorker, l.platformQueue)} {}
  ~State() {
    for (const auto& l : listeners) ::close(l->fd);
  }

  // One listening socket; its readiness means connections to accept.
  struct ListeningSocket final : EventLoop::Watcher {
    ListeningSocket(State& s, int f) : state(s), fd(f) {}
    void OnEvents(uint32_t) override { state.acceptSome(fd); }
    State& state;
    int fd;
  };

  Dispatcher dispatcher;
  const Limits limits;
  const std::string keepAlive;  // the Keep-Alive header's value under these limits
  // Before the pools: the jobs they still hold when they go carry charges to it.
  BodyBudget bodyBudget;
  // By WorkClass, from kGeneral on.
  std::array<std::unique_ptr<WorkerPool>, 4> pools;
  WorkerPool& poolFor(WorkClass c) { return *pools[static_cast<size_t>(c) - 1]; }
  // Open connections per peer address (peerKey), from the accepting thread and every loop.
  util::Mutex peersMu;
  std::unordered_map<std::string, size_t> peers GUARDED_BY(peersMu);
  bool takePeerSlot(const std::string& key) EXCLUDES(peersMu);
  void givePeerSlot(const std::string& key) EXCLUDES(peersMu);
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<ListeningSocket>> listeners;  // watched by loops[0]
  size_t nextLoop = 0;
  std::atomic<size_t> open{0};
  std::atomic<bool> listening{false};
  std::atomic<int> port{0};
  util::Mutex mu;
  util::CondVar cv;
  bool stopped GUARDED_BY(mu) = false;
  // loops[0]'s thread only: accepting pauses for a moment when the process is out of descriptors.
  Clock::time_point acceptResumes = Clock::time_point::max();

  void acceptSome(int listenFd);
  // Sets what loops[0] watches on every listening socket (EPOLLIN, or 0 while paused).
  void watchListeners(uint32_t events);
  void resumeAccepting();
  void closeListeners();
};

namespace {

class Connection final : public std::enable_shared_from_this<Connection>,
                         public EventLoop::Watcher {
 public:
  // peer: the peer's slot among the listener's per-address counts, given back when the
  // connection goes; empty for a connection that is not counted (a socketpair).
  Connection(std::shared_ptr<Transport::State> state, int fd, Loop& loop, std::string peer)
      : state_(std::move(state)), loop_(loop), fd_(fd), peerKey_(std::move(peer)) {
    ++state_->open;
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
    if (!peerKey_.empty()) state_->givePeerSlot(peerKey_);
    --state_->open;
  }

  void Start() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Both ends, once: handlers ask who owns the other end by the exact address pair.
    endpointOf(fd_, true, &peerIp_, &peerPort_);
    endpointOf(fd_, false, &localIp_, &localPort_);
    // Registered once, edge-triggered, for both directions: no system call per request to re-arm.
    if (!loop_.events.Watch(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, this).ok()) {
      return close();
    }
    setDeadline(state_->limits.idle);
    process();
  }

  void OnEvents(uint32_t events) override {
    if (closed_) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      readable_ = true;
      // The peer's end is known: what remains is read until the end, never waited for.
      if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerDone_ = true;
    }
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && writing_) sendRest();
    if (!closed_ && wantRead_ && readable_) ReadNow();
  }

  bool Expired(Clock::time_point now) const { return !closed_ && deadline_ <= now; }
  Clock::time_point Deadline() const { return deadline_; }
  size_t slot = 0;  // index among the loop's connections

  // Reading -------------------------------------------------------------------------------------

  // Reads what has arrived into a buffer of the event thread, so a connection that waits holds
  // none of its own.
  void ReadNow() {
    if (closed_ || !wantRead_) return;
    wantRead_ = false;
    static thread_local char scratch[kReadChunk];
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        readable_ = peerDone_;
        return waitReadable();
      }
      if (errno == EINTR) return waitReadable();
      return close();
    }
    if (n == 0) {
      // The peer is done sending; what is still to be sent to it goes first.
      if (queued_ || writing_) {
        closing_ = true;
        paused_ = true;
        return;
      }
      return close();
    }
    // A short read took everything there was: the next bytes come with the next edge.
    if (static_cast<size_t>(n) < sizeof scratch) readable_ = peerDone_;
    if (lingering_) {
      lingered_ += static_cast<size_t>(n);
      if (lingered_ > state_->limits.lingerBytes) return close();
      return waitReadable();
    }
    pending_.append(scratch, static_cast<size_t>(n));
    process();
    if (inBody()) bodyDeadline();
  }

  // A body not in by its deadline is answered; any other passed deadline ends the connection.
  void Expire(Clock::time_point now) {
    if (inBody() && !writing_ && !queued_ && now >= bodyDue()) return refuse(408);
    close();
  }
  void Expire() { close(); }

 private:
  // Bytes already here are read in the loop's next turn, not from within this call, so a stream
  // of them cannot deepen the stack.
  void waitReadable() {
    wantRead_ = true;
    if (readable_) loop_.ReadSoon(shared_from_this());
  }

  // Parses what has arrived; answers complete requests or waits for more. Pipelined requests are
  // answered in this loop, not by recursion, so their number cannot exhaust the stack.
  void process() {
    for (;;) {
      if (parser_ && parser_->is_done()) {
        if (!dispatch(false)) return;
        continue;
      }
      if (pending_.empty()) {
        if (!parser_) {
          std::string().swap(pending_);
          setDeadline(state_->limits.idle);
        }
        return waitReadable();
      }
      if (!parser_) {
        // The first byte of a request: its head must be complete within the head time.
        parser_.emplace(state_->limits, &state_->bodyBudget);
        headScanned_ = 0;
        headUsed_ = 0;
        setDeadline(state_->limits.headDeadline);
      }
      bool inHead = !parser_->is_header_done();
      if (inHead) {
        if (int status = checkHead(); status != 0) return refuse(status);
      }
      boost::beast::error_code ec;
      size_t used = parser_->put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
      pending_.erase(0, used);
      if (inHead && !parser_->is_header_done()) {
        // Beast takes the complete lines of a head as they come.
        headUsed_ += used;
        headScanned_ = headScanned_ > used ? headScanned_ - used : 0;
      }
      if (parser_->BodyIgnored()) {
        dispatch(/*bodyIgnored=*/true);  // the connection closes after it
        return;
      }
      if (ec == boost::beast::http::error::need_more) return waitReadable();
      if (ec) return refuse(parser_->Refusal(ec));
      if (parser_->is_header_done() && !continued_) {
        continued_ = true;
        // The body's time starts now.
        bodyStart_ = loop_.events.TurnStart();
        bodyDeadline();
        if (util::EqualFoldAscii(parser_->Peek().Header("Expect"), "100-continue")) {
          if (!write("HTTP/1.1 100 Continue\r\n\r\n", kContinue)) return;
          continue;
        }
      }
      if (parser_->is_done()) continue;
      if (used == 0) return waitReadable();
    }
  }

  // Before the head is parsed: its size, counted here because Beast checks its own limit only
  // when it needs more input (a head over the limit that arrives in one piece would pass), and
  // folded lines, which Beast would join. The status to refuse with, or 0.
  int checkHead() {
    const size_t limit = state_->limits.headBytes;
    std::string_view seen(pending_.data(), std::min(pending_.size(), limit + 4));
    // The blank line right after the lines Beast has taken already.
    if (headUsed_ > 0 && seen.substr(0, 2) == "\r\n") return headUsed_ + 2 > limit ? 431 : 0;
    // Bytes already searched are not searched again: a head trickled in costs no quadratic scan.
    size_t from = headScanned_ >= 3 ? headScanned_ - 3 : 0;
    size_t end = seen.find("\r\n\r\n", from);
    if (end == std::string_view::npos) {
      headScanned_ = seen.size();
      return headUsed_ + pending_.size() >= limit ? 431 : 0;
    }
    if (headUsed_ + end + 4 > limit) return 431;
    return folded(seen.substr(0, end)) ? 400 : 0;
  }

  // Between a complete head and a complete body, no handler run yet.
  bool inBody() const { return parser_ && parser_->is_header_done() && !parser_->is_done(); }

  // When the body must be in: the base, extended for the bytes already received.
  Clock::time_point bodyDue() const {
    const Limits& l = state_->limits;
    size_t steps = l.bodyRateBytes == 0 ? 0 : parser_->BodyReceived() / l.bodyRateBytes;
    return bodyStart_ + l.bodyDeadline + l.bodyRateExtension * static_cast<int64_t>(steps);
  }

  // While the body comes: a stall ends the connection, and the whole has its deadline.
  void bodyDeadline() {
    Clock::time_point stall = loop_.events.TurnStart() + state_->limits.ioStall;
    deadline_ = std::min(stall, bodyDue());
    loop_.DeadlineAt(deadline_);
  }

  void refuse(int status) {
    parser_.reset();
    std::string().swap(pending_);
    write(SerializeReply(Refusal(status), false, state_->keepAlive), kClose);
  }

  // Answering -----------------------------------------------------------------------------------

  // True when the reply went out at once and the caller goes on with the next request.
  bool dispatch(bool bodyIgnored) {
    Request req = parser_->TakeRequest();
    // The body's memory stays charged until its handler is done with it.
    BodyCharge charge = parser_->TakeCharge();
    parser_.reset();
    continued_ = false;
    req.peerIp = peerIp_;
    req.peerPort = peerPort_;
    req.localIp = localIp_;
    req.localPort = localPort_;
    ++served_;
    head_ = req.method == "HEAD";
    const std::string& connection = req.Header("Connection");
    announceClose_ = served_ >= state_->limits.requestsPerConnection || connection == "close";
    closeAfter_ =
        announceClose_ || bodyIgnored || (req.version == 10 && connection != "Keep-Alive");
    bodyIgnored_ = bodyIgnored;
    clearDeadline();
    WorkClass work = state_->dispatcher.classify(req);
    if (work != WorkClass::kInline) {
      ++loop_.away;
      // Shared, so the request is still here to answer when the class has no room for it.
      struct Waiting {
        Request req;
        BodyCharge charge;
      };
      auto shared = std::make_shared<Waiting>(Waiting{std::move(req), std::move(charge)});
      auto job = [self = shared_from_this(), shared]() mutable {
        std::string bytes = self->answer(shared->req);
        shared.reset();  // the body and its charge go before the reply is handed back
        Loop& loop = self->loop_;
        loop.events.Post([self = std::move(self), bytes = std::move(bytes)]() mutable {
          self->Answered(std::move(bytes));
        });
      };
      if (state_->poolFor(work).Enqueue(std::move(job))) return false;
      // No room in the class: the route's busy answer, at once.
      --loop_.away;
      return write(answer(shared->req, true), kNext);
    }
    return write(answer(req), kNext);
  }

  std::string answer(Request& req, bool busy = false) {
    Reply reply;
    try {
      state_->dispatcher.serve(req, &reply, busy);
    } catch (...) {
      reply = Reply();
      reply.status = 500;
    }
    if (bodyIgnored_ && !reply.close) {
      reply.headers.emplace_back("Connection", "close");
    }
    if (reply.close) closeAfter_ = true;
    return SerializeReply(reply, head_, announceClose_ ? std::string_view() : state_->keepAlive);
  }

  // Writing -------------------------------------------------------------------------------------

  enum Afterward { kNext, kContinue, kClose };

  // Queues the reply for the end of the turn. True when the caller goes on with the next request
  // (kNext, kContinue); otherwise reading waits until the queued bytes are out (or the connection
  // closes after them).
  bool write(std::string bytes, Afterward afterward) {
    if (afterward == kNext && closeAfter_) afterward = kClose;
    if (afterward == kClose) closing_ = true;
    // While a write is in flight its buffer must stay put: later replies wait beside it.
    std::string& into = writing_ ? next_ : out_;
    if (into.empty()) {
      into = std::move(bytes);
    } else {
      into += bytes;
    }
    if (!writing_ && !queued_) {
      queued_ = true;
      loop_.QueueReply(shared_from_this());
    }
    // Pipelined requests are answered together, up to a bound on what waits to be sent.
    if (closing_ || writing_ || out_.size() >= kReadChunk) {
      paused_ = true;
      return false;
    }
    return true;
  }

 public:
  // At the end of the turn: sends what the socket takes at once, the rest when it can take more.
  void SendQueued() {
    queued_ = false;
    if (closed_ || out_.empty()) return;
    sent_ = 0;
    writing_ = true;
    sendRest();
  }

  // A reply made on a worker, back on the loop's thread.
  void Answered(std::string bytes) {
    --loop_.away;
    if (closed_) return;
    if (write(std::move(bytes), kNext)) process();
  }

 private:
  void sendRest() {
    while (sent_ < out_.size()) {
      ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The rest goes when the socket reports room (the next output edge).
          setDeadline(state_->limits.ioStall);
          return;
        }
        return close();
      }
      sent_ += static_cast<size_t>(n);
    }
    writing_ = false;
    releaseOut();
    if (!next_.empty()) {
      out_.swap(next_);
      queued_ = true;
      loop_.QueueReply(shared_from_this());
      return;
    }
    written();
  }

  // Sent replies leave nothing behind: the next reply brings its own buffer anyway (moved in), so
  // keeping this one would only make every idle connection hold a reply's worth.
  void releaseOut() {
    sent_ = 0;
    std::string().swap(out_);
  }

  // Everything queued is out.
  void written() {
    if (closing_) return linger();
    if (paused_) {
      paused_ = false;
      process();
    }
  }

  // Closing -------------------------------------------------------------------------------------

  void linger() {
    parser_.reset();
    std::string().swap(pending_);
    lingering_ = true;
    if (::shutdown(fd_, SHUT_WR) != 0) return close();
    setDeadline(state_->limits.linger);
    waitReadable();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    wantRead_ = false;
    loop_.events.Unwatch(fd_);
    ::close(fd_);
    fd_ = -1;
    loop_.Forget(this);
  }

  // Deadlines -----------------------------------------------------------------------------------

  // The loop sweeps its connections for passed deadlines; moving one costs no system call. Counted
  // from the start of the turn: the work of a turn is short (handlers that may wait run on
  // workers), so a deadline is early by that much at most.
  void setDeadline(Clock::duration d) {
    deadline_ = loop_.events.TurnStart() + d;
    loop_.DeadlineAt(deadline_);
  }
  void clearDeadline() { deadline_ = kNoDeadline; }

  std::shared_ptr<Transport::State> state_;
  Loop& loop_;
  int fd_;
  Clock::time_point deadline_ = kNoDeadline;
  bool closed_ = false;
  bool readable_ = false;  // input may be waiting (an edge came and was not read dry)
  bool peerDone_ = false;  // the peer closed or reset: read until the end
  bool wantRead_ = false;  // a request is awaited

  std::string peerIp_;
  int peerPort_ = 0;
  std::string localIp_;
  int localPort_ = 0;
  std::string pending_;   // received, not yet parsed; released while idle
  std::string out_;       // replies not yet sent, or the unsent rest of those being written
  size_t sent_ = 0;       // of out_, while writing_
  std::string next_;      // replies made while out_ is being written
  bool queued_ = false;   // in the loop's replies of this turn
  bool writing_ = false;  // out_ is being written, the rest as the socket takes it
  bool paused_ = false;   // reading waits until out_ is sent
  bool closing_ = false;  // the connection ends after out_
  std::optional<RequestParser> parser_;
  bool continued_ = false;
  size_t served_ = 0;
  bool head_ = false;
  bool announceClose_ = false;
  bool closeAfter_ = false;
  bool bodyIgnored_ = false;
  bool lingering_ = false;
  size_t lingered_ = 0;
  std::string peerKey_;
  size_t headScanned_ = 0;  // bytes of pending_ searched for the head's end
  size_t headUsed_ = 0;     // bytes of the head Beast has taken
  Clock::time_point bodyStart_;
};

}  // namespace

void Loop::Adopt(std::shared_ptr<Connection> c) {
  c->slot = conns_.size();
  conns_.push_back(c);
  c->Start();
}

void Loop::Forget(Connection* c) {
  size_t i = c->slot;
  if (i >= conns_.size() || conns_[i].get() != c) return;
  ended_.push_back(std::move(conns_[i]));
  if (i + 1 != conns_.size()) {
    conns_[i] = std::move(conns_.back());
    conns_[i]->slot = i;
  }
  conns_.pop_back();
}

void Loop::sweep(Clock::time_point now) {
  nextSweep_ = kNoDeadline;
  for (size_t i = conns_.size(); i-- > 0;) {
    if (i >= conns_.size()) continue;  // an expiry moved the tail
    Connection& c = *conns_[i];
    if (c.Expired(now)) {
      c.Expire(now);
    } else if (c.Deadline() < nextSweep_) {
      nextSweep_ = c.Deadline();
    }
  }
  if (nextSweep_ != kNoDeadline) nextSweep_ = std::max(nextSweep_, now + kSweepGap);
}

int Loop::timeout(Clock::time_point now) const {
  if (!toRead_.empty() || !replies_.empty()) return 0;
  Clock::time_point next = nextSweep_;
  if (this == state_.loops[0].get()) next = std::min(next, state_.acceptResumes);
  if (next == Clock::time_point::max()) return -1;
  if (next <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, 60 * 1000));
}

void Loop::endTurn() {
  util::FlushGatheredLines();
  sending_.swap(replies_);
  for (auto& c : sending_) c->SendQueued();
  sending_.clear();
}

void Loop::Run(bool untilIdle) {
  while (!stopping.load(std::memory_order_relaxed)) {
    if (untilIdle && conns_.empty() && away == 0 && toRead_.empty()) break;
    Clock::time_point now = Clock::now();
    if (now >= nextSweep_) sweep(now);
    if (this == state_.loops[0].get() && now >= state_.acceptResumes) {
      state_.resumeAccepting();
    }
    // Connections with input left over from the last turn read first; what became ready since
    // comes next. Their replies go out together at the end of the turn.
    reading_.swap(toRead_);
    for (auto& c : reading_) c->ReadNow();
    reading_.clear();
    // Serving one connection: done once it has ended, without waiting out its deadline.
    if (!untilIdle || !conns_.empty() || away != 0) events.Turn(timeout(now));
    endTurn();
    ended_.clear();
  }
  if (stopping.load()) {
    // Every connection ends with the loop.
    while (!conns_.empty()) conns_.back()->Expire();
    endTurn();
    ended_.clear();
    replies_.clear();
    toRead_.clear();
  }
}

void Transport::State::acceptSome(int listenFd) {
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
    std::string peer = peerKey(addr);
    if (open.load() >= limits.connections || !takePeerSlot(peer)) {
      ::close(fd);
      continue;
    }
    Loop& target = *loops[nextLoop++ % loops.size()];
    auto c = std::make_shared<Connection>(shared_from_this(), fd, target, std::move(peer));
    if (&target == loops[0].get()) {
      target.Adopt(std::move(c));
    } else {
      target.events.Post([c = std::move(c), &target]() mutable { target.Adopt(std::move(c)); });
    }
  }
}

bool Transport::State::takePeerSlot(const std::string& key) {
  if (key.empty()) return true;  // not an IP peer: not counted
  util::MutexLock lock(&peersMu);
  size_t& n = peers[key];
  if (n >= limits.connectionsPerPeer) {
    if (n == 0) peers.erase(key);
    return false;
  }
  ++n;
  return true;
}

void Transport::State::givePeerSlot(const std::string& key) {
  util::MutexLock lock(&peersMu);
  auto it = peers.find(key);
  if (it != peers.end() && --it->second == 0) peers.erase(it);
}

void Transport::State::watchListeners(uint32_t events) {
  for (const auto& l : listeners) loops[0]->events.Rewatch(l->fd, events, l.get());
}

void Transport::State::resumeAccepting() {
  acceptResumes = Clock::time_point::max();
  watchListeners(EPOLLIN);
}

void Transport::State::closeListeners() {
  for (const auto& l : listeners) {
    if (!loops.empty()) loops[0]->events.Unwatch(l->fd);
    ::close(l->fd);
  }
  listeners.clear();
  acceptResumes = Clock::time_point::max();
}

Transport::Transport(Dispatcher dispatcher, const Limits& limits)
    : state_(std::make_shared<State>(std::move(dispatcher), limits)) {}

Transport::~Transport() { Stop(); }

namespace {

// The listening socket for host:port, or why there is none.
util::StatusOr<int> openListener(const std::string& host, int port) {
  std::string address = host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                                            : fmt::format("[{}]:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string portText = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), portText.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    return util::Status::Error(fmt::format("listen tcp {}: lookup {}: {}", address, host,
                                           rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int err = errno;
  // Address reuse for quick restarts, but never port sharing: a second listener on a taken port
  // must fail, not silently split the traffic with the first.
  int one = 1;
  bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
            ::listen(fd, static_cast<int>(maxBacklog())) == 0;
  if (fd >= 0) err = errno;
  ::freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    // An address this computer does not have (IPv6 switched off) is told apart from a taken port.
    util::Code code =
        err == EAFNOSUPPORT || err == EADDRNOTAVAIL ? util::Code::kNotFound : util::Code::kUnknown;
    return util::Status::Error(code,
                               fmt::format("listen tcp {}: bind: {}", address, std::strerror(err)));
  }
  return fd;
}

}  // namespace

util::Status Transport::Listen(const std::vector<std::string>& hosts, int port) {
  raiseDescriptorLimit();
  std::vector<int> fds;
  for (const std::string& host : hosts) {
    util::StatusOr<int> fd = openListener(host, port);
    if (fd.ok()) {
      fds.push_back(fd.value());
      // Asked for any port, every address gets the one the system chose for the first.
      if (port == 0) {
        std::string ip;
        endpointOf(fd.value(), false, &ip, &port);
      }
      continue;
    }
    // This computer's IPv6 loopback may be switched off; the IPv4 one is enough then.
    if (hosts.size() > 1 && host == "::1" && fd.status().code() == util::Code::kNotFound) continue;
    for (int open : fds) ::close(open);
    return fd.status();
  }
  for (size_t i = 0; i < std::max<size_t>(state_->limits.eventThreads, 1); ++i) {
    state_->loops.push_back(std::make_unique<Loop>(*state_));
  }
  for (int fd : fds) {
    state_->listeners.push_back(std::make_unique<State::ListeningSocket>(*state_, fd));
    util::Status watched =
        state_->loops[0]->events.Watch(fd, EPOLLIN, state_->listeners.back().get());
    if (!watched.ok()) return watched;
  }
  for (auto& loop : state_->loops) {
    Loop* l = loop.get();
    l->thread = std::thread([l] {
      // The log lines of a turn go out with its replies, at the end of every turn.
      util::LineGathering gather([] {});
      l->Run(false);
    });
  }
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

}  // namespace server::internal
