// Replies as bytes: the status lines, the refusals and the serialization every reply goes
// through.
#include "http/reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <charconv>

#include "util/strings.h"

namespace http::internal {

namespace {

struct StatusLine {
  int status;
  const char* reason;
};

// Ascending by status; what is not here reads "Internal Server Error", as it always has.
constexpr StatusLine kStatusLines[] = {
    {100, "Continue"},
    {101, "Switching Protocol"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choice"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

const char* reasonPhrase(int status) {
  const StatusLine* end = std::end(kStatusLines);
  const StatusLine* at = std::lower_bound(std::begin(kStatusLines), end, status,
                                          [](const StatusLine& l, int s) { return l.status < s; });
  return at != end && at->status == status ? at->reason : "Internal Server Error";
}

// One pass to the first letter that differs ignoring case: the names of a reply share long
// beginnings ("Access-Control-Allow-"), and every reply sorts them.
bool lessFold(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const auto x = static_cast<unsigned char>(util::LowerAscii(a[i]));
    const auto y = static_cast<unsigned char>(util::LowerAscii(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

}  // namespace

Reply Refusal(int status) {
  Reply r;
  r.status = status;
  r.close = true;
  r.headers = {{"Connection", "close"}, {"Content-Type", "text/plain"}};
  switch (status) {
    case 408:
      r.body = "408 request timeout";
      break;
    case 413:
      r.body = "413 request entity too large";
      break;
    case 415:
      r.body = "415 unsupported media type";
      break;
    case 431:
      r.body = "431 request header fields too large";
      break;
    case 503:
      r.body = "503 service unavailable";
      break;
    default:
      r.body = "400 bad request";
      break;
  }
  return r;
}

std::string KeepAliveText(const Limits& limits) {
  return fmt::format("timeout={}, max={}",
                     std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count(),
                     limits.requestsPerConnection);
}

std::string SerializeReply(const Reply& reply, bool head, std::string_view keepAlive) {
  // Headers go out sorted by name, ignoring case, the handler's order kept among equal names.
  // Sorting views in place (insertion sort: a reply has a handful) spares copying every header
  // and the merge buffer of a library sort.
  using View = std::pair<std::string_view, std::string_view>;
  char length[24];
  std::string_view lengthText(
      length, static_cast<size_t>(
                  std::to_chars(length, length + sizeof length, reply.body.size()).ptr - length));
  boost::container::small_vector<View, 16> headers;
  headers.reserve(reply.headers.size() + 4);
  bool hasType = false;
  for (const auto& [name, value] : reply.headers) {
    headers.emplace_back(name, value);
    hasType = hasType || util::EqualFoldAscii(name, "Content-Type");
  }
  if (keepAlive.empty()) {
    headers.emplace_back("Connection", "close");
  } else {
    headers.emplace_back("Keep-Alive", keepAlive);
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
      status, static_cast<size_t>(std::to_chars(status, status + sizeof status, reply.status).ptr -
                                  status));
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

}  // namespace http::internal
