// One client connection of a transport, on its loop's thread: reads its requests, has each
// answered (inline, or on a worker whose reply comes back through the loop), writes the replies,
// and ends. It is in one State at a time. The loop holds it while it is open; a handler away on a
// worker holds it too, until its reply is handed back.
//
//   auto c = std::make_shared<Connection>(state.shared_from_this(), fd, loop, PeerKey(addr));
//   loop.Adopt(std::move(c));  // registers it and waits for its first request
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/dispatcher.h"
#include "http/event_loop.h"
#include "http/request_parser.h"
#include "http/serve_loop.h"

namespace http::internal {

struct TransportState;

class Connection final : public std::enable_shared_from_this<Connection>, public LoopConnection {
 public:
  // peer: the peer's address (PeerKey); empty for a connection that is not counted (a
  // socketpair). When the connection starts it takes a slot among its listener's per-peer counts,
  // under its user's key instead for a loopback peer, and gives it back when it goes.
  Connection(std::shared_ptr<TransportState> transport, int fd, Loop& loop, std::string peer);
  ~Connection();

  // Event thread only, every member from here on.
  void Start() override;
  void OnEvents(uint32_t events) override;
  // Reads what has arrived into a buffer of the event thread, so a connection that waits holds
  // none of its own.
  void ReadNow() override;
  // At the end of the turn: sends what the socket takes at once, the rest when it can take more.
  void SendQueued() override;
  // A reply made on a worker, back on the loop's thread; close: the connection ends after it.
  // Held until due when that is still to come.
  void Answered(std::string bytes, bool close, Clock::time_point due);
  // A held reply that is due goes out; a body not in by its deadline is answered; any other
  // passed deadline ends the connection.
  void Expire(Clock::time_point now) override;
  void Expire() override { close(); }

  bool Expired(Clock::time_point now) const override {
    return state_ != kClosed && deadline_ <= now;
  }
  Clock::time_point Deadline() const override { return deadline_; }

 private:
  enum State {
    kIdle,       // between requests: no parser, no read buffer, the idle deadline
    kHead,       // a request's head is coming, within the head deadline
    kBody,       // its head is in (and answered 100-continue where asked): the body is coming
    kHandling,   // its handler runs on a worker, or its reply is held; reading waits for it
    kWriting,    // reading waits until the queued replies are out
    kClosing,    // the queued replies are the last: lingering follows them
    kLingering,  // our side shut down: the peer's last bytes are read and dropped, for a while
    kClosed,
  };
  // What the reply to one request needs to know of it; fixed when the request is dispatched and
  // carried with it to whichever thread answers.
  struct Framing {
    bool head = false;           // a HEAD request: the reply has no body
    bool announceClose = false;  // the reply says Connection: close
    bool bodyIgnored = false;    // the body was not read: the connection cannot be reused
    bool close = false;          // the connection ends after the reply
    Clock::duration hold{};      // the reply goes out no sooner than this after it was made
  };
  // A reply made and held until its deadline (kHandling); it counts as away until it goes.
  struct Held {
    std::string bytes;
    bool close = false;
  };
  enum Afterward { kNext, kContinue, kClose };

  bool awaitingInput() const {
    return state_ == kIdle || state_ == kHead || state_ == kBody || state_ == kLingering;
  }
  void waitReadable();
  void process();
  int checkHead();
  // Between a complete head and a complete body, no handler run yet.
  bool inBody() const { return parser_ && parser_->is_header_done() && !parser_->is_done(); }
  Clock::time_point bodyDue() const;
  void bodyDeadline();
  void refuse(int status);
  bool takePeerSlot();
  bool dispatch(bool bodyIgnored);
  std::string answer(Request& req, Framing* framing, Answer kind);
  bool write(std::string bytes, Afterward afterward);
  void sendRest();
  void releaseOut();
  void written();
  void linger();
  void close();
  void setDeadline(Clock::duration d);
  void clearDeadline() { deadline_ = kNoDeadline; }

  std::shared_ptr<TransportState> transport_;
  Loop& loop_;
  int fd_;
  State state_ = kIdle;
  Clock::time_point deadline_ = kNoDeadline;
  // The socket's edges, apart from the state: input can wait whatever the connection is doing.
  bool readable_ = false;  // input may be waiting (an edge came and was not read dry)
  bool peerDone_ = false;  // the peer closed or reset: read until the end
  // The output side, apart from the state: a reply goes out while the next request is read.
  bool queued_ = false;   // in the loop's replies of this turn
  bool sending_ = false;  // out_ is being written, the rest as the socket takes it

  std::string peerIp_;
  int peerPort_ = 0;
  std::string localIp_;
  int localPort_ = 0;
  std::string pending_;  // received, not yet parsed; released while idle
  std::string out_;      // replies not yet sent, or the unsent rest of those being written
  size_t sent_ = 0;      // of out_, while sending_
  std::string next_;     // replies made while out_ is being written
  std::optional<RequestParser> parser_;
  std::optional<Held> held_;
  size_t served_ = 0;
  size_t lingered_ = 0;
  std::string peerKey_;   // the peer's address, then the key its slot is counted under
  bool counted_ = false;  // a slot is taken under peerKey_
  std::shared_ptr<BodyBudget> peerBodies_;  // that peer's share of the body budget
  size_t headScanned_ = 0;                  // bytes of pending_ searched for the head's end
  size_t headUsed_ = 0;                     // bytes of the head Beast has taken
  Clock::time_point bodyStart_;
};

}  // namespace http::internal
