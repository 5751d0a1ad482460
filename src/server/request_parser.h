// One request parsed from a connection's bytes, strictly: Beast's HTTP/1 grammar with our own
// hooks, so every header field is counted, every Content-Length, Transfer-Encoding and
// Content-Encoding occurrence is seen, and the body (chunk data and chunk extensions alike) is
// kept under one budget. A parser serves one request; the transport makes a new one for the next.
// The body memory it holds is charged to the listener's BodyBudget until the charge is given
// back: when the parser goes, or when whoever took the charge (TakeCharge) lets it go.
//
//   internal::BodyBudget budget(limits.bodyMemory);          // one per listener
//   internal::RequestParser p(limits, &budget);
//   size_t used = p.put(boost::asio::buffer(bytes), ec);   // Beast's incremental interface
//   if (ec && ec != http::error::need_more) reply(p.Refusal());
//   if (p.is_done()) serve(p.TakeRequest());
#pragma once

#include <atomic>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/limits.h"
#include "server/transport.h"

namespace server::internal {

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

// Bytes taken from a BodyBudget, given back when the charge goes. Move-only.
class BodyCharge {
 public:
  BodyCharge() = default;
  BodyCharge(BodyBudget* budget, size_t n) : budget_(budget), n_(n) {}
  BodyCharge(BodyCharge&& o) noexcept : budget_(o.budget_), n_(o.n_) { o.n_ = 0; }
  BodyCharge& operator=(BodyCharge&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = o.budget_;
      n_ = o.n_;
      o.n_ = 0;
    }
    return *this;
  }
  ~BodyCharge() { release(); }
  void Add(size_t n) { n_ += n; }

 private:
  void release() {
    if (budget_ != nullptr && n_ != 0) budget_->Give(n_);
    n_ = 0;
  }
  BodyBudget* budget_ = nullptr;
  size_t n_ = 0;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // budget may be null: bodies are then bounded by limits.bodyBytes alone.
  RequestParser(const Limits& limits, BodyBudget* budget);

  // The status that answers the error put reported: 431, 413, 415, 503 (the listener's body
  // memory is taken) or 400.
  int Refusal(boost::beast::error_code ec) const;
  // True once the head is complete and the method carries no body although the request announced
  // one: the body is not read, and the connection must close after the reply.
  bool BodyIgnored() const { return bodyIgnored_; }
  // POST, PUT, PATCH and DELETE carry a body; for others one is never read.
  static bool MethodTakesBody(std::string_view method);
  Request TakeRequest() { return std::move(req_); }
  // Body bytes (chunk extensions among them) received so far.
  size_t BodyReceived() const { return bodyLimit_ - budget_; }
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
  bool charge(size_t n, boost::beast::error_code& ec);

  Request req_;
  int refusal_ = 0;
  const size_t headerFields_;
  const size_t bodyLimit_;
  size_t budget_;  // body bytes still allowed
  BodyBudget* memory_;
  BodyCharge charge_;
  bool declared_ = false;  // the whole declared length is charged already
  bool sawLength_ = false;
  bool sawTransferEncoding_ = false;
  bool bodyIgnored_ = false;
};

}  // namespace server::internal
