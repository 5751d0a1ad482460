#include "server/transport.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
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

#include "server/request_parser.h"
#include "server/worker_pool.h"
#include "util/log.h"
#include "util/strings.h"

namespace server::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Event threads per listener: the machine this runs on has two cores.
constexpr size_t kEventThreads = 2;
constexpr size_t kMaxWorkers = 64;
constexpr auto kIdleWorkerLimit = std::chrono::seconds(3);
constexpr size_t kReadChunk = 16 << 10;
// After a reply that ends the connection, what the client still sends is read and dropped for a
// moment, so the close does not turn into a reset that destroys the reply in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 4 << 20;

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocol";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choice";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Internal Server Error";
  }
}

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool lessFold(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(foldAscii(x)) < static_cast<unsigned char>(foldAscii(y));
  });
}

}  // namespace

Reply Refusal(int status) {
  Reply r;
  r.status = status;
  r.close = true;
  r.headers = {{"Connection", "close"}, {"Content-Type", "text/plain"}};
  switch (status) {
    case 413:
      r.body = "413 request entity too large";
      break;
    case 415:
      r.body = "415 unsupported media type";
      break;
    case 431:
      r.body = "431 request header fields too large";
      break;
    default:
      r.body = "400 bad request";
      break;
  }
  return r;
}

namespace {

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

std::string addressText(const tcp::socket& s) {
  boost::system::error_code ec;
  tcp::endpoint ep = s.remote_endpoint(ec);
  if (ec) return "";
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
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

std::string SerializeReply(const Reply& reply, bool head, bool announceClose) {
  // Headers go out sorted by name, ignoring case, the handler's order kept among equal names.
  // Sorting views in place (insertion sort: a reply has a handful) spares copying every header
  // and the merge buffer of a library sort.
  using View = std::pair<std::string_view, std::string_view>;
  static const std::string kKeepAlive =
      fmt::format("timeout={}, max={}", kIdleSeconds, kMaxRequestsPerConnection);
  char length[24];
  std::string_view lengthText(
      length, std::to_chars(length, length + sizeof length, reply.body.size()).ptr - length);
  boost::container::small_vector<View, 16> headers;
  headers.reserve(reply.headers.size() + 4);
  bool hasType = false;
  for (const auto& [name, value] : reply.headers) {
    headers.emplace_back(name, value);
    hasType = hasType || util::EqualFoldAscii(name, "Content-Type");
  }
  if (announceClose) {
    headers.emplace_back("Connection", "close");
  } else {
    headers.emplace_back("Keep-Alive", kKeepAlive);
  }
  if (!hasType && !reply.body.empty()) headers.emplace_back("Content-Type", "text/plain");
  headers.emplace_back("Content-Length", lengthText);
  if (head) headers.emplace_back("Accept-Ranges", "bytes");
  for (size_t i = 1; i < headers.size(); ++i) {
    View moving = headers[i];
    size_t j = i;
    for (; j > 0 && lessFold(moving.first, headers[j - 1].first); --j) headers[j] = headers[j - 1];
    headers[j] = moving;
  }
  std::string_view reason = reasonPhrase(reply.status);
  char status[16];
  std::string_view statusText(
      status, std::to_chars(status, status + sizeof status, reply.status).ptr - status);
  size_t size = 9 + statusText.size() + 1 + reason.size() + 2 + 2 + (head ? 0 : reply.body.size());
  for (const auto& [name, value] : headers) size += name.size() + 2 + value.size() + 2;
  std::string out;
  out.reserve(size);
  out += "HTTP/1.1 ";
  out += statusText;
  out += ' ';
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  if (!head) out += reply.body;
  return out;
}

namespace {
class Connection;
}  // namespace

// One event thread with its io_context. What a turn of the loop produces goes out at its end, in
// one flush posted from within the turn: first the log lines the turn wrote (one write per
// output), then every reply, so a client that has its reply finds the request's lines written.
// asio runs that flush before it next waits for events, as its wait does not block while
// anything is queued.
struct Loop {
  asio::io_context ioc{1};
  std::thread thread;
  // Touched by the event thread only.
  bool endPosted = false;
  std::vector<std::shared_ptr<Connection>> replies;  // to send at the end of this turn
  std::vector<std::shared_ptr<Connection>> sending;

  void EndTurnSoon() {
    if (endPosted) return;
    endPosted = true;
    asio::post(ioc, [this] { endTurn(); });
  }
  void QueueReply(std::shared_ptr<Connection> c) {
    replies.push_back(std::move(c));
    EndTurnSoon();
  }

 private:
  void endTurn();
};

struct Transport::State : std::enable_shared_from_this<Transport::State> {
  explicit State(Dispatcher d) : dispatcher(std::move(d)), pool(kMaxWorkers, kIdleWorkerLimit) {}

  Dispatcher dispatcher;
  WorkerPool pool;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retryTimer;
  size_t nextLoop = 0;
  std::atomic<size_t> open{0};
  std::atomic<bool> listening{false};
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  void accept();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Transport::State> state, tcp::socket socket, Loop& loop)
      : state_(std::move(state)),
        loop_(loop),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()) {
    ++state_->open;
  }
  ~Connection() { --state_->open; }

  void Start() {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    socket_.non_blocking(true, ec);
    peerIp_ = addressText(socket_);
    setDeadline(std::chrono::seconds(kIdleSeconds));
    process();
  }

 private:
  // Reading -------------------------------------------------------------------------------------

  void waitReadable() {
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](boost::system::error_code ec) {
                         if (ec) return self->close();
                         self->onReadable();
                       });
  }

  void onReadable() {
    // Read into a buffer of the event thread, so an idle connection holds none of its own.
    static thread_local char scratch[kReadChunk];
    boost::system::error_code ec;
    size_t n = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitReadable();
    if (ec || n == 0) return close();
    if (lingering_) {
      lingered_ += n;
      if (lingered_ > kLingerBytes) return close();
      return waitReadable();
    }
    pending_.append(scratch, n);
    if (parser_ && parser_->is_header_done()) setDeadline(std::chrono::seconds(kIoSeconds));
    process();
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
          setDeadline(std::chrono::seconds(kIdleSeconds));
        }
        return waitReadable();
      }
      if (!parser_) {
        // The first byte of a request: its head must be complete within the head time.
        parser_.emplace();
        setDeadline(std::chrono::seconds(kHeadSeconds));
      }
      boost::beast::error_code ec;
      size_t used = parser_->put(asio::buffer(pending_.data(), pending_.size()), ec);
      pending_.erase(0, used);
      if (parser_->BodyIgnored()) {
        dispatch(/*bodyIgnored=*/true);  // the connection closes after it
        return;
      }
      if (ec == boost::beast::http::error::need_more) {
        if (pending_.size() > kMaxHeadBytes + kReadChunk) return refuse(431);
        return waitReadable();
      }
      if (ec) return refuse(parser_->Refusal(ec));
      if (parser_->is_header_done() && !continued_) {
        continued_ = true;
        if (util::EqualFoldAscii(parser_->Peek().Header("Expect"), "100-continue")) {
          if (!write("HTTP/1.1 100 Continue\r\n\r\n", kContinue)) return;
          continue;
        }
      }
      if (parser_->is_done()) continue;
      if (used == 0) return waitReadable();
    }
  }

  void refuse(int status) {
    parser_.reset();
    std::string().swap(pending_);
    write(SerializeReply(Refusal(status), false, false), kClose);
  }

  // Answering -----------------------------------------------------------------------------------

  // True when the reply went out at once and the caller goes on with the next request.
  bool dispatch(bool bodyIgnored) {
    Request req = parser_->TakeRequest();
    parser_.reset();
    continued_ = false;
    req.peerIp = peerIp_;
    ++served_;
    head_ = req.method == "HEAD";
    const std::string& connection = req.Header("Connection");
    announceClose_ = served_ >= kMaxRequestsPerConnection || connection == "close";
    closeAfter_ =
        announceClose_ || bodyIgnored || (req.version == 10 && connection != "Keep-Alive");
    bodyIgnored_ = bodyIgnored;
    // No deadline while the handler runs: it has its own limits.
    setDeadline(std::chrono::hours(24 * 365));
    if (state_->dispatcher.mayWait(req)) {
      auto guard = asio::make_work_guard(socket_.get_executor());
      state_->pool.Enqueue(
          [self = shared_from_this(), req = std::move(req), guard = std::move(guard)]() mutable {
            std::string bytes = self->answer(req);
            asio::post(guard.get_executor(), [self, bytes = std::move(bytes)]() mutable {
              if (self->write(std::move(bytes), kNext)) self->process();
            });
          });
      return false;
    }
    return write(answer(req), kNext);
  }

  std::string answer(Request& req) {
    Reply reply;
    try {
      state_->dispatcher.serve(req, &reply);
    } catch (...) {
      reply = Reply();
      reply.status = 500;
    }
    if (bodyIgnored_ && !reply.close) {
      reply.headers.emplace_back("Connection", "close");
    }
    if (reply.close) closeAfter_ = true;
    return SerializeReply(reply, head_, announceClose_);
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
  // At the end of the turn: sends what the socket takes at once, the rest in the background.
  void SendQueued() {
    queued_ = false;
    if (closed_ || out_.empty()) return;
    boost::system::error_code ec;
    size_t n = socket_.write_some(asio::buffer(out_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      n = 0;
    } else if (ec) {
      return close();
    }
    if (n == out_.size()) {
      releaseOut();
      return written();
    }
    out_.erase(0, n);
    writing_ = true;
    setDeadline(std::chrono::seconds(kIoSeconds));
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](boost::system::error_code ec, size_t) {
                        self->writing_ = false;
                        self->releaseOut();
                        if (ec) return self->close();
                        if (!self->next_.empty()) {
                          self->out_.swap(self->next_);
                          self->queued_ = true;
                          self->loop_.QueueReply(self);
                          return;
                        }
                        self->written();
                      });
  }

 private:
  void releaseOut() {
    if (out_.capacity() > kReadChunk) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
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
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    setDeadline(kLingerTime);
    waitReadable();
  }

  void close() {
    closed_ = true;
    boost::system::error_code ec;
    timer_.cancel();
    socket_.close(ec);
  }

  // Deadlines -----------------------------------------------------------------------------------

  // One timer per connection, moved forward lazily: a deadline that moves later on every request
  // costs no timer operation; the timer, when it fires early, waits again for the rest.
  void setDeadline(Clock::duration d) {
    deadline_ = Clock::now() + d;
    if (timerArmed_ && armedAt_ <= deadline_) return;
    timerArmed_ = true;
    armedAt_ = deadline_;
    timer_.expires_at(deadline_);  // cancels a wait already pending
    unsigned gen = ++timerGen_;
    timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (gen != self->timerGen_) return;  // superseded by a nearer deadline
      self->timerArmed_ = false;
      if (ec || self->closed_) return;
      Clock::time_point now = Clock::now();
      if (now < self->deadline_) return self->setDeadline(self->deadline_ - now);
      self->close();
    });
  }

  std::shared_ptr<Transport::State> state_;
  Loop& loop_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  Clock::time_point armedAt_;
  unsigned timerGen_ = 0;
  bool timerArmed_ = false;
  bool closed_ = false;

  std::string peerIp_;
  std::string pending_;   // received, not yet parsed; released while idle
  std::string out_;       // replies not yet sent, or the unsent rest of those being written
  std::string next_;      // replies made while out_ is being written
  bool queued_ = false;   // in the loop's replies of this turn
  bool writing_ = false;  // out_ is being written in the background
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
};

}  // namespace

void Loop::endTurn() {
  endPosted = false;
  util::FlushGatheredLines();
  sending.swap(replies);
  for (auto& c : sending) c->SendQueued();
  sending.clear();
}

void Transport::State::accept() {
  Loop& target = *loops[nextLoop++ % loops.size()];
  acceptor->async_accept(target.ioc, [self = shared_from_this(), &target](
                                         boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again in a moment instead of spinning.
      self->retryTimer->expires_after(std::chrono::milliseconds(50));
      self->retryTimer->async_wait([self](boost::system::error_code e) {
        if (!e && self->acceptor && self->acceptor->is_open()) self->accept();
      });
      return;
    }
    {
      if (self->open.load() >= kMaxConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        auto c = std::make_shared<Connection>(self, std::move(socket), target);
        asio::post(target.ioc, [c] { c->Start(); });
      }
    }
    self->accept();
  });
}

Transport::Transport(Dispatcher dispatcher)
    : state_(std::make_shared<State>(std::move(dispatcher))) {}

Transport::~Transport() { Stop(); }

util::Status Transport::Listen(const std::string& host, int port) {
  raiseDescriptorLimit();
  for (size_t i = 0; i < kEventThreads; ++i) state_->loops.push_back(std::make_unique<Loop>());
  std::string address = fmt::format("{}:{}", host, port);
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) {
    tcp::resolver resolver(state_->loops[0]->ioc);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      return util::Status::Error(fmt::format("listen tcp {}: lookup {}: {}", address, host,
                                             ec ? ec.message() : "no address"));
    }
    ip = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  tcp::acceptor& a = state_->acceptor.emplace(state_->loops[0]->ioc);
  state_->retryTimer.emplace(state_->loops[0]->ioc);
  // Address reuse for quick restarts, but never port sharing: a second listener on a taken port
  // must fail, not silently split the traffic with the first.
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(static_cast<int>(maxBacklog()), ec);
  if (ec) {
    int err = ec.value();
    a.close(ec);
    return util::Status::Error(fmt::format("listen tcp {}: bind: {}", address, std::strerror(err)));
  }
  state_->accept();
  for (auto& loop : state_->loops) {
    Loop* l = loop.get();
    l->thread = std::thread([l] {
      // The log lines of a turn go out with its replies; whatever is held when the loop stops is
      // written on the way out.
      util::LineGathering gather([l] { l->EndTurnSoon(); });
      auto guard = asio::make_work_guard(l->ioc);
      l->ioc.run();
    });
  }
  state_->listening = true;
  return util::Status::OK();
}

void Transport::Wait() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->stopped; });
}

void Transport::ServeConnection(int fd) {
  state_->loops.push_back(std::make_unique<Loop>());
  asio::io_context& ioc = state_->loops[0]->ioc;
  boost::system::error_code ec;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  tcp::socket socket(ioc);
  socket.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto c = std::make_shared<Connection>(state_, std::move(socket), *state_->loops[0]);
  c->Start();
  c.reset();
  ioc.run();
}

void Transport::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stopped) return;
    state_->stopped = true;
  }
  state_->listening = false;
  if (state_->acceptor) {
    asio::post(state_->loops[0]->ioc, [s = state_] {
      boost::system::error_code ec;
      s->acceptor->close(ec);
    });
  }
  // Handlers still running finish and hand their replies to loops that are still there.
  state_->pool.Shutdown();
  for (auto& loop : state_->loops) loop->ioc.stop();
  for (auto& loop : state_->loops) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  state_->cv.notify_all();
  // Connections go with the handlers that hold them.
  state_->retryTimer.reset();
  state_->acceptor.reset();
  state_->loops.clear();
}

bool Transport::Listening() const { return state_->listening.load(); }

size_t Transport::OpenConnections() const { return state_->open.load(); }

}  // namespace server::internal
