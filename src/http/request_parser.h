// One request parsed from a connection's bytes, strictly: Beast's HTTP/1 grammar with our own
// hooks, so every header field is counted, every Content-Length, Transfer-Encoding and
// Content-Encoding occurrence is seen, and the body (chunk data and chunk extensions alike) is
// kept under the limit of its route, learnt when the head is complete. A parser serves one
// request; the transport makes a new one for the next. The body bytes it has received are charged
// to the listener's BodyBudget and to the peer's share until the charge is given back: when the
// parser goes, or when whoever took the charge (TakeCharge) lets it go.
//
//   internal::BodyBudget budget(limits.bodyMemory);          // one per listener
//   internal::RequestParser p(limits, dispatcher, &budget, &peerShare);
//   size_t used = p.put(boost::asio::buffer(bytes), ec);   // Beast's incremental interface
//   if (ec && ec != http::error::need_more) reply(p.Refusal());
//   if (p.is_done()) serve(p.TakeRequest());
#pragma once

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/dispatcher.h"
#include "http/limits.h"

namespace http::internal {

// The request body bytes a listener's connections may hold at once. Any thread.
class BodyBudget {
 public:
  explicit BodyBudget(size_t total) : left_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // False, taking nothing, when n is more than is left.
  [[nodiscard]] bool Take(size_t n);
  void Give(size_t n) { left_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> left_;
};

// Bytes taken from the listener's BodyBudget and from the peer's share of it, given back to both
// when the charge goes. The peer's share lives as long as a charge on it. Move-only.
class BodyCharge {
 public:
  BodyCharge() = default;
  BodyCharge(BodyCharge&& o) noexcept
      : listener_(o.listener_), peer_(std::move(o.peer_)), n_(o.n_) {
    o.n_ = 0;
  }
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      release();
      listener_ = o.listener_;
      peer_ = std::move(o.peer_);
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }
  ~BodyCharge() { release(); }
  // 0 when both took n, or the status that answers it (503) when one has less left; then
  // nothing is taken. Either budget may be null.
  int Take(BodyBudget* listener, const std::shared_ptr<BodyBudget>& peer, size_t n);

 private:
  void release();
  BodyBudget* listener_ = nullptr;
  std::shared_ptr<BodyBudget> peer_;
  size_t n_ = 0;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // The body's bytes are charged to listener and to the peer's share of it as they arrive; either
  // may be null (a connection that is not counted); peer and dispatcher must outlive the parser,
  // whose route lookup says, once the head is complete, the body the request may have.
  RequestParser(const Limits& limits, const Dispatcher& dispatcher, BodyBudget* listener,
                const std::shared_ptr<BodyBudget>* peer);

  // The status that answers the error put reported: 431, 413, 415, 503 (the listener's body
  // memory, or the peer's share of it, is taken) or 400.
  int Refusal(boost::beast::error_code ec) const;
  // True once the head is complete and the method carries no body although the request announced
  // one: the body is not read, and the connection must close after the reply.
  bool BodyIgnored() const { return bodyIgnored_; }
  // True once the head is complete and declares a body larger than its route takes: the body is
  // not read, the request is answered 413 and the connection closes after it.
  bool TooLarge() const { return tooLarge_; }
  // Where the request's handler runs and the body it takes; known once the head is complete.
  const RouteFacts& Route() const { return route_; }
  // POST, PUT, PATCH and DELETE carry a body; for others one is never read.
  static bool MethodTakesBody(std::string_view method);
  Request TakeRequest() { return std::move(req_); }
  // Body bytes (chunk extensions among them) received so far.
  size_t BodyReceived() const { return received_; }
  // The body memory of the request taken, to be let go once its handler is done.
  BodyCharge TakeCharge() { return std::move(charge_); }
  const Request& Peek() const { return req_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                            boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  void refuse(int status, boost::beast::error_code& ec);
  bool spend(size_t n, boost::beast::error_code& ec);

  Request req_;
  int refusal_ = 0;
  const size_t headerFields_;
  const Dispatcher& dispatcher_;
  RouteFacts route_;
  size_t limit_;  // body bytes allowed, the route's once the head is complete
  size_t received_ = 0;
  BodyBudget* listener_;
  const std::shared_ptr<BodyBudget>* peer_;
  BodyCharge charge_;
  bool sawLength_ = false;
  bool lengthZero_ = false;  // the first Content-Length is "0"
  bool sawTransferEncoding_ = false;
  bool bodyIgnored_ = false;
  bool tooLarge_ = false;
};

}  // namespace http::internal
