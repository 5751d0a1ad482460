#include "util/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "util/strings.h"

namespace util {

namespace {

// Longest DNS name; a longer "host" is not one.
constexpr size_t kMaxHostBytes = 253;

bool isNameChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' ||
         ch == '_';
}

bool parsePort(std::string_view s, int* port) {
  if (s.empty() || s.size() > 5) return false;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v > 65535) return false;
  *port = v;
  return true;
}

// The authority of what follows "scheme://": up to the path, query or fragment.
std::string_view authorityOf(std::string_view rest) {
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool parseV6(const std::string& text, in6_addr* out) {
  return ::inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool parseV4(const std::string& text, in_addr* out) {
  return ::inet_pton(AF_INET, text.c_str(), out) == 1;
}

}  // namespace

std::optional<HostPort> ParseHostPort(std::string_view authority) {
  HostPort hp;
  std::string_view port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = ToLowerAscii(authority.substr(1, close - 1));
    in6_addr a6;
    if (!parseV6(hp.host, &a6)) return std::nullopt;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      hasPort = true;
    }
  } else {
    size_t colon = authority.find(':');
    hp.host = ToLowerAscii(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    if (hp.host.empty() || hp.host.size() > kMaxHostBytes) return std::nullopt;
    for (char ch : hp.host) {
      if (!isNameChar(ch)) return std::nullopt;
    }
  }
  if (hasPort && !parsePort(port, &hp.port)) return std::nullopt;
  return hp;
}

std::optional<Url> ParseAbsoluteUrl(std::string_view url) {
  // Only the scheme and the host decide; the path and query go on as they are. Both are held to
  // letters, digits and a few signs, so blanks, controls (trimmed or skipped by some readers) and
  // back slashes (a browser ends the host there, libcurl does not) never reach a decision.
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string scheme = ToLowerAscii(url.substr(0, sep));
  if (scheme[0] < 'a' || scheme[0] > 'z') return std::nullopt;
  for (char ch : scheme) {
    if (!(ch >= 'a' && ch <= 'z') && !(ch >= '0' && ch <= '9') && ch != '+' && ch != '-' &&
        ch != '.') {
      return std::nullopt;
    }
  }
  std::string_view authority = authorityOf(url.substr(sep + 3));
  // No user info: "http://trusted@other/" goes to other.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::optional<HostPort> hp = ParseHostPort(authority);
  if (!hp) return std::nullopt;
  Url u;
  u.scheme = std::move(scheme);
  u.host = std::move(hp->host);
  u.port = hp->port;
  if (u.port < 0) u.port = u.scheme == "http" ? 80 : u.scheme == "https" ? 443 : -1;
  return u;
}

std::optional<Url> ParseWebAddress(std::string_view url) {
  std::optional<Url> u = ParseAbsoluteUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return std::nullopt;
  return u;
}

std::string ShownHost(std::string_view address) {
  size_t sep = address.find("://");
  std::string_view authority =
      authorityOf(sep == std::string_view::npos ? address : address.substr(sep + 3));
  // User info is never shown: it may hold a password.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return std::string(authority);
}

bool IsIpLiteral(std::string_view host) {
  std::string h(host);
  in_addr a4;
  in6_addr a6;
  return parseV4(h, &a4) || parseV6(h, &a6);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = ToLowerAscii(host);
  if (h == "localhost") return true;
  in_addr a4;
  if (parseV4(h, &a4)) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (!parseV6(h, &a6)) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

}  // namespace util
