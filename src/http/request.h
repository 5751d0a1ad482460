// A request as the transport hands it to the router: read whole, with both ends of its connection.
// A plain value; the handler that gets it owns it.
//
//   const std::string& type = req.Header("content-type");  // any letter case; "" when absent
#pragma once

#include <string>
#include <string_view>

#include "http/reply.h"

namespace http::internal {

struct Request {
  std::string method;
  std::string target;  // as received
  std::string path;    // target before "?", percent-decoded
  std::string rawQuery;
  int version = 11;    // 10 or 11
  std::string peerIp;  // the TCP ends as the socket reports them ("" and 0 for a socketpair)
  int peerPort = 0;
  std::string localIp;
  int localPort = 0;
  Fields headers;    // in arrival order
  std::string body;  // empty unless the method carries one (POST, PUT, PATCH, DELETE)

  // The first header of that name (any letter case); empty when there is none.
  const std::string& Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

}  // namespace http::internal
