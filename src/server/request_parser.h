// One request parsed from a connection's bytes, strictly: Beast's HTTP/1 grammar with our own
// hooks, so every header field is counted, every Content-Length, Transfer-Encoding and
// Content-Encoding occurrence is seen, and the body (chunk data and chunk extensions alike) is
// kept under one budget. A parser serves one request; the transport makes a new one for the next.
//
//   internal::RequestParser p(limits);
//   size_t used = p.put(boost::asio::buffer(bytes), ec);   // Beast's incremental interface
//   if (ec && ec != http::error::need_more) reply(p.Refusal());
//   if (p.is_done()) serve(p.TakeRequest());
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/limits.h"
#include "server/transport.h"

namespace server::internal {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const Limits& limits);

  // The status that answers the error put reported: 431, 413, 415 or 400.
  int Refusal(boost::beast::error_code ec) const;
  // True once the head is complete and the method carries no body although the request announced
  // one: the body is not read, and the connection must close after the reply.
  bool BodyIgnored() const { return bodyIgnored_; }
  // POST, PUT, PATCH and DELETE carry a body; for others one is never read.
  static bool MethodTakesBody(std::string_view method);
  Request TakeRequest() { return std::move(req_); }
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
  size_t budget_;  // body bytes still allowed
  bool sawLength_ = false;
  bool sawTransferEncoding_ = false;
  bool bodyIgnored_ = false;
};

}  // namespace server::internal
