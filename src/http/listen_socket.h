// The sockets a transport listens on, and the addresses of its sockets as text.
//
//   int port = 0;  // any: every address gets the port the system chose for the first
//   util::StatusOr<std::vector<int>> fds = OpenListeners({"127.0.0.1", "::1"}, &port);
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "util/error.h"

namespace http::internal {

// Raises the descriptor limit to what the listeners' caps assume, then binds *port on each of
// hosts (SO_REUSEADDR, never port sharing) and listens, non-blocking. "::1" among several is left
// out where this computer has no IPv6; any other address that cannot be bound fails the whole call
// and closes what was opened. *port becomes the port they share.
util::StatusOr<std::vector<int>> OpenListeners(const std::vector<std::string>& hosts, int* port);

// An address of the socket as text and its port; an IPv4 address on an IPv6 socket shows as
// IPv4. peer picks the other end (getpeername) or this one (getsockname); not an IP socket: "", 0.
void EndpointOf(int fd, bool peer, std::string* ip, int* port);

// The address of an accepted peer as bytes, an IPv4 address on an IPv6 socket as IPv4, so one
// host counts once whichever way it connects.
std::string PeerKey(const sockaddr_storage& addr);

// The key a local user's loopback connections count under, whatever their addresses: never equal
// to a PeerKey (those are 4 or 16 bytes).
std::string UserKey(uid_t uid);

}  // namespace http::internal
