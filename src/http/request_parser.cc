#include "http/request_parser.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <limits>

#include "http/form.h"
#include "util/strings.h"

namespace http::internal {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

const std::shared_ptr<BodyBudget> kNoPeer;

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

int BodyCharge::Take(BodyBudget* listener, const std::shared_ptr<BodyBudget>& peer, size_t n) {
  if (peer != nullptr && !peer->Take(n)) return 503;
  if (listener != nullptr && !listener->Take(n)) {
    if (peer != nullptr) peer->Give(n);
    return 503;
  }
  // The same budgets for every take of one charge: one request's parser.
  if (n_ == 0) {
    listener_ = listener;
    if (peer_ != peer) peer_ = peer;
  }
  n_ += n;
  return 0;
}

void BodyCharge::release() {
  if (n_ == 0) return;
  if (listener_ != nullptr) listener_->Give(n_);
  if (peer_ != nullptr) peer_->Give(n_);
  n_ = 0;
}

RequestParser::RequestParser(const Limits& limits, const Dispatcher& dispatcher,
                             BodyBudget* listener, const std::shared_ptr<BodyBudget>* peer)
    : headerFields_(limits.headerFields),
      dispatcher_(dispatcher),
      limit_(limits.bodyBytes),
      listener_(listener),
      peer_(peer) {
  header_limit(static_cast<std::uint32_t>(limits.headBytes));
  // Bodies are bounded by the route's limit (spend), which a declared length meets in
  // on_header_impl, with an answer that goes through the middleware. (Beast 1.74 takes "none"
  // as a limit every length is over.)
  body_limit(std::numeric_limits<std::uint64_t>::max());
  eager(true);
  req_.headers.reserve(8);
}

bool RequestParser::MethodTakesBody(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

int RequestParser::Refusal(error_code ec) const {
  if (refusal_ != 0) return refusal_;
  if (ec == http::error::header_limit) return 431;
  return 400;
}

void RequestParser::refuse(int status, error_code& ec) {
  refusal_ = status;
  ec = http::error::bad_value;
}

// Charged as the bytes arrive: a declared length that is never sent costs nothing.
bool RequestParser::spend(size_t n, error_code& ec) {
  if (n == 0) return true;
  if (n > limit_ - received_) {
    refuse(413, ec);
    return false;
  }
  if (int status = charge_.Take(listener_, peer_ ? *peer_ : kNoPeer, n); status != 0) {
    refuse(status, ec);
    return false;
  }
  received_ += n;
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
      if (!sawLength_) lengthZero_ = v == "0";  // as Header answers: the first one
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
  route_ = dispatcher_.route(req_);
  limit_ = std::min(limit_, route_.bodyLimit);
  bool announced = sawTransferEncoding_ || (sawLength_ && !lengthZero_);
  if (!MethodTakesBody(req_.method) && announced) {
    // Not read: what follows the head cannot be told apart from a next request, so the
    // connection ends after the reply. The parse stops here with an error the transport knows.
    bodyIgnored_ = true;
    ec = http::error::need_buffer;
    return;
  }
  boost::optional<std::uint64_t> length = content_length();
  if (length && *length > limit_) {
    // Refused before a byte of it is read, and likewise the connection ends after the reply.
    tooLarge_ = true;
    ec = http::error::need_buffer;
  }
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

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

}  // namespace http::internal
