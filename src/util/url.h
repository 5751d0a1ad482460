// Web addresses and Origin values reduced to what a trust decision needs: scheme, host and port.
//
//   std::optional<util::Url> u = util::ParseAbsoluteUrl("https://Platform.example:8443/x?y=1");
//   // u->scheme "https", u->host "platform.example", u->port 8443
//   util::IsLoopbackHost("127.0.0.9");  // true: localhost, 127.0.0.0/8 and ::1 are this computer
//   util::ShownHost("http://user:pw@10.1.2.3:8080/meet");  // "10.1.2.3:8080", for a status line
//
// The reader is deliberately narrower than the URL standard: anything libcurl or a browser could
// read as another host (user info, back slashes, blanks, control characters, escapes in the host,
// a missing "//") does not parse, so the host judged here is the host that is contacted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace util {

struct HostPort {
  std::string host;  // lower case; an IPv6 literal without its brackets
  int port = -1;     // -1 when the text names none
};

struct Url {
  std::string scheme;  // lower case
  std::string host;    // as in HostPort
  int port = -1;       // the scheme's default (80, 443) when none is given; -1 for other schemes
};

// "host", "host:port" or "[v6]:port". The host is a DNS name (letters, digits, "-", ".", "_"),
// an IPv4 literal or a bracketed IPv6 literal; the port 0 to 65535.
std::optional<HostPort> ParseHostPort(std::string_view authority);

// "scheme://host[:port]" optionally followed by a path, query or fragment ("/", "?" or "#").
std::optional<Url> ParseAbsoluteUrl(std::string_view url);

// An absolute http:// or https:// address (scheme in any letter case) with a host.
std::optional<Url> ParseWebAddress(std::string_view url);

// The host[:port] of an address as it is written, for showing where it points: what follows
// "://" (or the start when there is none) up to the path, query or fragment, without user info
// ("http://user:pw@Host:8080/x" gives "Host:8080"). It reads anything, so it never decides trust.
std::string ShownHost(std::string_view address);

// True for an IPv4 or IPv6 literal (without brackets).
bool IsIpLiteral(std::string_view host);

// True for "localhost", an address of 127.0.0.0/8, "::1" and the IPv4-mapped form of 127.0.0.0/8,
// in any letter case.
bool IsLoopbackHost(std::string_view host);

}  // namespace util
