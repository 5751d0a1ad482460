#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <string_view>
#include <utility>

#include "http/listen_socket.h"
#include "http/reply.h"
#include "http/transport_state.h"
#include "util/peer_owner.h"
#include "util/strings.h"

namespace http::internal {

namespace {

constexpr size_t kReadChunk = 16 << 10;

// True when the head (the bytes before its blank line) continues a field on the next line.
bool folded(std::string_view head) {
  for (size_t p = head.find("\r\n"); p != std::string_view::npos; p = head.find("\r\n", p + 2)) {
    if (p + 2 < head.size() && (head[p + 2] == ' ' || head[p + 2] == '\t')) return true;
  }
  return false;
}

}  // namespace

Connection::Connection(std::shared_ptr<TransportState> transport, int fd, Loop& loop,
                       std::string peer)
    : transport_(std::move(transport)), loop_(loop), fd_(fd), peerKey_(std::move(peer)) {
  ++transport_->open;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  if (counted_) transport_->givePeerSlot(peerKey_);
  --transport_->open;
}

void Connection::Start() {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Both ends, once: handlers ask who owns the other end by the exact address pair.
  EndpointOf(fd_, true, &peerIp_, &peerPort_);
  EndpointOf(fd_, false, &localIp_, &localPort_);
  if (!takePeerSlot()) return close();
  // Registered once, edge-triggered, for both directions: no system call per request to re-arm.
  if (!loop_.events.Watch(fd_, kReadable | kWritable | kPeerClosed | kEdgeTriggered, this).ok()) {
    return close();
  }
  setDeadline(transport_->limits.idle);
  process();
}

// Once per connection, never per request: a local peer's user costs one netlink exchange. A
// loopback connection whose client socket cannot be found (gone already) counts by address.
bool Connection::takePeerSlot() {
  if (peerKey_.empty()) return true;
  if (util::IsLoopbackAddress(peerIp_)) {
    util::StatusOr<uid_t> uid = util::FindPeerUid(peerIp_, peerPort_, localIp_, localPort_);
    if (uid.ok()) peerKey_ = UserKey(*uid);
  }
  peerBodies_ = transport_->takePeerSlot(peerKey_);
  counted_ = peerBodies_ != nullptr;
  return counted_;
}

void Connection::OnEvents(uint32_t events) {
  if (state_ == kClosed) return;
  if (events & (kReadable | kPeerClosed | kHangUp | kError)) {
    readable_ = true;
    // The peer's end is known: what remains is read until the end, never waited for.
    if (events & (kPeerClosed | kHangUp | kError)) peerDone_ = true;
  }
  if ((events & (kWritable | kHangUp | kError)) && sending_) sendRest();
  if (awaitingInput() && readable_) ReadNow();
}

// Reading ---------------------------------------------------------------------------------------

void Connection::ReadNow() {
  if (!awaitingInput()) return;
  static thread_local char scratch[kReadChunk];
  ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = peerDone_;
      loop_.events.Rearm(fd_, kReadable);
      return waitReadable();
    }
    if (errno == EINTR) return waitReadable();
    return close();
  }
  if (n == 0) {
    // The peer is done sending; what is still to be sent to it goes first.
    if (queued_ || sending_) {
      state_ = kClosing;
      return;
    }
    return close();
  }
  // A short read took everything there was: the next bytes come with the next edge.
  if (static_cast<size_t>(n) < sizeof scratch) {
    readable_ = peerDone_;
    loop_.events.Rearm(fd_, kReadable);
  }
  if (state_ == kLingering) {
    lingered_ += static_cast<size_t>(n);
    if (lingered_ > transport_->limits.lingerBytes) return close();
    return waitReadable();
  }
  pending_.append(scratch, static_cast<size_t>(n));
  process();
  if (inBody()) bodyDeadline();
}

void Connection::Expire(Clock::time_point now) {
  if (held_) {
    Held held = std::move(*held_);
    held_.reset();
    clearDeadline();
    --loop_.away;
    if (write(std::move(held.bytes), held.close ? kClose : kNext)) process();
    return;
  }
  if (inBody() && !sending_ && !queued_ && now >= bodyDue()) return refuse(408);
  close();
}

// Bytes already here are read in the loop's next turn, not from within this call, so a stream of
// them cannot deepen the stack.
void Connection::waitReadable() {
  if (readable_) loop_.ReadSoon(shared_from_this());
}

// Parses what has arrived; answers complete requests or waits for more. Pipelined requests are
// answered in this loop, not by recursion, so their number cannot exhaust the stack.
void Connection::process() {
  const Limits& limits = transport_->limits;
  for (;;) {
    if (parser_ && parser_->is_done()) {
      if (!dispatch(false)) return;
      continue;
    }
    if (pending_.empty()) {
      if (!parser_) {
        state_ = kIdle;
        std::string().swap(pending_);
        setDeadline(limits.idle);
      }
      return waitReadable();
    }
    if (!parser_) {
      // The first byte of a request: its head must be complete within the head time.
      parser_.emplace(limits, transport_->dispatcher, &transport_->bodyBudget, &peerBodies_);
      state_ = kHead;
      headScanned_ = 0;
      headUsed_ = 0;
      setDeadline(limits.headDeadline);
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
    if (parser_->BodyIgnored() || parser_->TooLarge()) {
      dispatch(/*bodyIgnored=*/true);  // the connection closes after it
      return;
    }
    if (ec == boost::beast::http::error::need_more) return waitReadable();
    if (ec) return refuse(parser_->Refusal(ec));
    if (parser_->is_header_done() && state_ == kHead) {
      state_ = kBody;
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

// Before the head is parsed: its size, counted here because Beast checks its own limit only when
// it needs more input (a head over the limit that arrives in one piece would pass), and folded
// lines, which Beast would join. The status to refuse with, or 0.
int Connection::checkHead() {
  const size_t limit = transport_->limits.headBytes;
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

// When the body must be in: the base, extended for the bytes already received.
Clock::time_point Connection::bodyDue() const {
  const Limits& l = transport_->limits;
  size_t steps = l.bodyRateBytes == 0 ? 0 : parser_->BodyReceived() / l.bodyRateBytes;
  return bodyStart_ + l.bodyDeadline + l.bodyRateExtension * static_cast<int64_t>(steps);
}

// While the body comes: a stall ends the connection, and the whole has its deadline.
void Connection::bodyDeadline() {
  Clock::time_point stall = loop_.events.TurnStart() + transport_->limits.ioStall;
  deadline_ = std::min(stall, bodyDue());
  loop_.DeadlineAt(deadline_);
}

void Connection::refuse(int status) {
  parser_.reset();
  std::string().swap(pending_);
  write(SerializeReply(Refusal(status), false, transport_->keepAlive), kClose);
}

// Answering -------------------------------------------------------------------------------------

// True when the reply went out at once and the caller goes on with the next request.
bool Connection::dispatch(bool bodyIgnored) {
  Request req = parser_->TakeRequest();
  // The body's memory stays charged until its handler is done with it.
  BodyCharge charge = parser_->TakeCharge();
  Answer kind = parser_->TooLarge() ? Answer::kTooLarge : Answer::kRoute;
  // A refused body is answered by the middleware alone, at once.
  WorkClass work = kind == Answer::kTooLarge ? WorkClass::kInline : parser_->Route().work;
  parser_.reset();
  req.peerIp = peerIp_;
  req.peerPort = peerPort_;
  req.localIp = localIp_;
  req.localPort = localPort_;
  ++served_;
  const std::string& connection = req.Header("Connection");
  Framing framing;
  framing.head = req.method == "HEAD";
  framing.announceClose =
      served_ >= transport_->limits.requestsPerConnection || connection == "close";
  framing.close =
      framing.announceClose || bodyIgnored || (req.version == 10 && connection != "Keep-Alive");
  framing.bodyIgnored = bodyIgnored;
  clearDeadline();
  if (work != WorkClass::kInline) {
    ++loop_.away;
    state_ = kHandling;
    // Shared, so the request is still here to answer when the class has no room for it.
    struct Waiting {
      Request req;
      BodyCharge charge;
      Framing framing;
    };
    auto shared = std::make_shared<Waiting>(Waiting{std::move(req), std::move(charge), framing});
    auto job = [self = shared_from_this(), shared]() mutable {
      std::string bytes = self->answer(shared->req, &shared->framing, Answer::kRoute);
      bool close = shared->framing.close;
      Clock::time_point due = Clock::now() + shared->framing.hold;
      shared.reset();  // the body and its charge go before the reply is handed back
      Loop& loop = self->loop_;
      loop.events.Post([self = std::move(self), bytes = std::move(bytes), close, due]() mutable {
        self->Answered(std::move(bytes), close, due);
      });
    };
    if (transport_->poolFor(work).Enqueue(std::move(job))) return false;
    // No room in the class: the route's busy answer, at once.
    --loop_.away;
    std::string bytes = answer(shared->req, &shared->framing, Answer::kBusy);
    return write(std::move(bytes), shared->framing.close ? kClose : kNext);
  }
  std::string bytes = answer(req, &framing, kind);
  if (framing.hold > Clock::duration::zero()) {
    ++loop_.away;
    state_ = kHandling;
    Answered(std::move(bytes), framing.close, Clock::now() + framing.hold);
    return false;
  }
  return write(std::move(bytes), framing.close ? kClose : kNext);
}

// On the event thread or a worker; touches nothing of the connection but what it is given.
std::string Connection::answer(Request& req, Framing* framing, Answer kind) {
  Reply reply;
  try {
    transport_->dispatcher.serve(req, &reply, kind);
  } catch (...) {
    reply = Reply();
    reply.status = 500;
  }
  if (framing->bodyIgnored && !reply.close) {
    reply.headers.emplace_back("Connection", "close");
  }
  if (reply.close) framing->close = true;
  framing->hold = reply.hold;
  return SerializeReply(reply, framing->head,
                        framing->announceClose ? std::string_view() : transport_->keepAlive);
}

void Connection::Answered(std::string bytes, bool close, Clock::time_point due) {
  if (state_ == kClosed) {
    --loop_.away;
    return;
  }
  if (due > Clock::now()) {
    held_.emplace(Held{std::move(bytes), close});
    deadline_ = due;
    loop_.DeadlineAt(due);
    return;
  }
  --loop_.away;
  if (write(std::move(bytes), close ? kClose : kNext)) process();
}

// Writing ---------------------------------------------------------------------------------------

// Queues the reply for the end of the turn. True when the caller goes on with the next request
// (kNext, kContinue); otherwise reading waits until the queued bytes are out (or the connection
// closes after them).
bool Connection::write(std::string bytes, Afterward afterward) {
  // While a write is in flight its buffer must stay put: later replies wait beside it.
  std::string& into = sending_ ? next_ : out_;
  if (into.empty()) {
    into = std::move(bytes);
  } else {
    into += bytes;
  }
  if (!sending_ && !queued_) {
    queued_ = true;
    loop_.QueueReply(shared_from_this());
  }
  if (afterward == kClose) {
    state_ = kClosing;
    return false;
  }
  // Pipelined requests are answered together, up to a bound on what waits to be sent.
  if (sending_ || out_.size() >= kReadChunk) {
    state_ = kWriting;
    return false;
  }
  return true;
}

void Connection::SendQueued() {
  queued_ = false;
  if (state_ == kClosed || out_.empty()) return;
  sent_ = 0;
  sending_ = true;
  sendRest();
}

void Connection::sendRest() {
  while (sent_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The rest goes when the socket reports room (the next output edge).
        loop_.events.Rearm(fd_, kWritable);
        setDeadline(transport_->limits.ioStall);
        return;
      }
      return close();
    }
    sent_ += static_cast<size_t>(n);
  }
  sending_ = false;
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
void Connection::releaseOut() {
  sent_ = 0;
  std::string().swap(out_);
}

// Everything queued is out.
void Connection::written() {
  if (state_ == kClosing) return linger();
  if (state_ == kWriting) {
    // Reading stopped at a dispatched request or in a body after its 100 Continue.
    state_ = parser_ ? kBody : kIdle;
    process();
  }
}

// Closing ---------------------------------------------------------------------------------------

void Connection::linger() {
  parser_.reset();
  std::string().swap(pending_);
  state_ = kLingering;
  if (::shutdown(fd_, SHUT_WR) != 0) return close();
  setDeadline(transport_->limits.linger);
  waitReadable();
}

void Connection::close() {
  if (state_ == kClosed) return;
  state_ = kClosed;
  if (held_) {
    held_.reset();
    --loop_.away;
  }
  loop_.events.Unwatch(fd_);
  ::close(fd_);
  fd_ = -1;
  loop_.Forget(this);
}

// Deadlines -------------------------------------------------------------------------------------

// The loop sweeps its connections for passed deadlines; moving one costs no system call. Counted
// from the start of the turn: the work of a turn is short (handlers that may wait run on workers),
// so a deadline is early by that much at most.
void Connection::setDeadline(Clock::duration d) {
  deadline_ = loop_.events.TurnStart() + d;
  loop_.DeadlineAt(deadline_);
}

}  // namespace http::internal
