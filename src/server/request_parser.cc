#include "server/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "server/form.h"
#include "util/strings.h"

namespace server::internal {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

std::string_view view(string_view s) { return {s.data(), s.size()}; }

// True when every coding listed is identity (or the list is empty).
bool onlyIdentity(std::string_view value) {
  for (const std::string& coding : util::SplitAll(value, ',')) {
    std::string c = util::TrimSpace(coding);
    if (!c.empty() && !util::EqualFoldAscii(c, "identity")) return false;
  }
  return true;
}

// True when the last coding listed is chunked, the only framing a request body can end with.
bool endsChunked(std::string_view value) {
  std::vector<std::string> codings = util::SplitAll(value, ',');
  return util::EqualFoldAscii(util::TrimSpace(codings.back()), "chunked");
}

}  // namespace

bool BodyBudget::Take(size_t n) {
  size_t left = left_.load(std::memory_order_relaxed);
  do {
    if (n > left) return false;
  } while (!left_.compare_exchange_weak(left, left - n, std::memory_order_relaxed));
  return true;
}

RequestParser::RequestParser(const Limits& limits, BodyBudget* budget)
    : headerFields_(limits.headerFields),
      bodyLimit_(limits.bodyBytes),
      budget_(limits.bodyBytes),
      memory_(budget),
      charge_(budget, 0) {
  header_limit(static_cast<std::uint32_t>(limits.headBytes));
  body_limit(limits.bodyBytes);
  eager(true);
  req_.headers.reserve(8);
}

bool RequestParser::MethodTakesBody(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

int RequestParser::Refusal(error_code ec) const {
  if (refusal_ != 0) return refusal_;
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

void RequestParser::refuse(int status, error_code& ec) {
  refusal_ = status;
  ec = http::error::bad_value;
}

bool RequestParser::spend(size_t n, error_code& ec) {
  if (n > budget_) {
    refuse(413, ec);
    return false;
  }
  budget_ -= n;
  return declared_ || charge(n, ec);
}

bool RequestParser::charge(size_t n, error_code& ec) {
  if (memory_ == nullptr || n == 0) return true;
  if (!memory_->Take(n)) {
    refuse(503, ec);
    return false;
  }
  charge_.Add(n);
  return true;
}

void RequestParser::on_request_impl(http::verb, string_view method_str, string_view target,
                                    int version, error_code& ec) {
  if (version != 10 && version != 11) return refuse(400, ec);
  req_.method.assign(method_str.data(), method_str.size());
  req_.target.assign(target.data(), target.size());
  req_.version = version;
  std::string_view t = view(target);
  size_t q = t.find('?');
  req_.path = DecodePath(t.substr(0, q));
  if (q != std::string_view::npos) req_.rawQuery.assign(t.substr(q + 1));
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;  // never a response on a server's connection
}

void RequestParser::on_field_impl(http::field name, string_view name_string, string_view value,
                                  error_code& ec) {
  if (req_.headers.size() >= headerFields_) return refuse(431, ec);
  std::string_view v = view(value);
  switch (name) {
    case http::field::content_length:
      // One plain number: a list ("1,1") is refused, not read as its first element.
      if (sawTransferEncoding_ || v.empty() ||
          !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
        return refuse(400, ec);
      }
      sawLength_ = true;
      break;
    case http::field::transfer_encoding:
      if (sawLength_ || !endsChunked(v)) return refuse(400, ec);
      sawTransferEncoding_ = true;
      break;
    case http::field::content_encoding:
      if (!onlyIdentity(v)) return refuse(415, ec);
      break;
    default:
      break;
  }
  req_.headers.emplace_back(std::string(name_string.data(), name_string.size()), std::string(v));
}

void RequestParser::on_header_impl(error_code& ec) {
  bool announced = sawTransferEncoding_ || (sawLength_ && req_.Header("Content-Length") != "0");
  if (!MethodTakesBody(req_.method) && announced) {
    // Not read: what follows the head cannot be told apart from a next request, so the
    // connection ends after the reply. The parse stops here with an error the transport knows.
    bodyIgnored_ = true;
    ec = http::error::need_buffer;
    return;
  }
  // A declared length is charged whole with the head: its bytes are as good as held, and a
  // client refused now has sent none of them.
  boost::optional<std::uint64_t> length = content_length();
  if (length && *length <= budget_) {
    if (!charge(static_cast<size_t>(*length), ec)) return;
    declared_ = true;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      error_code& ec) {
  if (content_length && *content_length <= budget_) {
    // Reserved no further than a declared length can cost before its bytes arrive.
    req_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*content_length, 256 << 10)));
  } else if (content_length) {
    refuse(413, ec);
  }
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (!spend(body.size(), ec)) return 0;
  req_.body.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  spend(extensions.size(), ec);
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace server::internal
