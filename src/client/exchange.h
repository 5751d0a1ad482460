// One HTTP exchange over libcurl, shared by the five outbound operations of httpclient.h.
//
//   internal::Request req;
//   req.url = url;
//   req.body = &text;
//   req.on_body = [&](std::string_view chunk) { out.append(chunk); return util::Status::OK(); };
//   internal::Outcome out = internal::Perform(req);
//   if (!out.status.ok() && !out.head) ...;  // nothing came back
//
// Client choice: an address containing "https" anywhere gets a handle of its own (no proxy, no
// reuse); every other address borrows a handle from the process-wide pool, so connections and the
// DNS cache are reused and proxies come from the environment. Certificates are always verified.
// Only http and https are spoken, also when a redirect points elsewhere. An exchange that began on
// https follows redirects to https only, so nothing it sends or receives leaves TLS; an upload
// follows no redirect to another host, so a file is only ever sent where it was addressed. A
// request with a hostAllowed check contacts only hosts it allows: the first address and every
// redirect target are judged before anything is sent there.
//
// Whatever the request, no redirect leads back to this computer (util::IsAddressOfThisComputer):
// neither a Location naming it nor a connection that ends up on one of its addresses, judged on
// the address curl is connected to when it is about to send (so a name that resolves differently
// the second time, or a reused connection, is judged too). Through a proxy the address judged is
// the proxy's, so behind a proxy on this computer no redirect is followed. A 307 or 308, which
// re-sends the body, never leads to another host and port than the first; a 301, 302 or 303 turns
// a POST into a GET without body (curl's practice), which may go on to an allowed host.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace client::internal {

// The head of the answer that ends the exchange (interim and followed redirect answers are
// skipped).
struct ResponseHead {
  long code = 0;
  std::string status;  // status code and reason phrase, e.g. "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header, names compared without regard to case; nullptr when absent.
  const std::string* Header(std::string_view name) const;
};

// A request body produced piece by piece while it is sent (the multipart upload).
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual unsigned long long Size() const = 0;
  // Copies up to n bytes from the current position; *got == 0 only at the end.
  virtual util::Status Read(char* buf, size_t n, size_t* got) = 0;
  // Moves to an absolute position (curl rewinds when it resends after a redirect).
  virtual bool Seek(unsigned long long offset) = 0;
};

struct Request {
  std::string url;
  std::string method = "POST";        // "POST" or "GET"
  const std::string* body = nullptr;  // in-memory POST body
  BodySource* source = nullptr;       // streamed POST body
  std::vector<std::string> headers;   // extra header lines, "Name: value"
  // > 0: limit in milliseconds on the whole exchange. Otherwise the connect limit and the
  // no-progress limit apply when stallLimits is set, nothing at all when it is not.
  long long timeoutMs = 0;
  bool stallLimits = true;
  // The body is a file of this computer: a redirect to another host ends the exchange instead.
  bool upload = false;
  // false: a redirect answer ends the exchange instead of being followed.
  bool followRedirects = true;
  bool direct = false;  // never through a proxy from the environment
  // When set, the exchange goes only to hosts for which it returns true: the host of url and of
  // every redirect target (as util::ParseHostPort gives it: lower case, IPv6 without brackets).
  std::function<bool(std::string_view host)> hostAllowed;
  // Called once with the head of the final answer; an error aborts the exchange.
  std::function<util::Status(const ResponseHead&)> on_head;
  // Called with each piece of the final answer's body; an error aborts the exchange.
  std::function<util::Status(std::string_view)> on_body;
};

// How an exchange ended. Without a head the exchange failed before the final answer arrived; with
// one, on_head refused the answer or its body could not be read. The failure's code says why:
//   kInvalid   the request could not be built (an address that does not parse, a library set-up
//              that failed); nothing was sent
//   kRefused   the connection was refused, or a hop was (a redirect not to be followed, to
//              another host with the body or the upload, to a host hostAllowed refuses, or to
//              this computer); the message names the host and nothing was sent there
//   kNotFound  the host name does not resolve
//   kTimeout   a time limit ran out
//   kIo        any other failure of the transfer
// A refusal of on_head, on_body or BodySource::Read comes back as the callback gave it.
struct Outcome {
  util::Status status;
  std::optional<ResponseHead> head;  // the final answer's head, once it arrived
};

// Runs the exchange. Exceptions thrown inside callbacks come back out of Perform after every
// handle is released.
Outcome Perform(const Request& req);

// Connect limit and no-progress limit of the exchanges that have no time limit of their own.
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr std::chrono::seconds kNoProgressLimit{60};

}  // namespace client::internal
