#include "http/listen_socket.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace http::internal {

namespace {

long maxBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return n;
  return SOMAXCONN;
}

// The descriptors the listeners' caps assume: the soft limit raised to the hard one.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// The listening socket for host:port, or why there is none.
util::StatusOr<int> openListener(const std::string& host, int port) {
  std::string address = host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                                            : fmt::format("[{}]:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string portText = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), portText.c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    return util::Status::Error(fmt::format("listen tcp {}: lookup {}: {}", address, host,
                                           rc != 0 ? ::gai_strerror(rc) : "no address"));
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int err = errno;
  // Address reuse for quick restarts, but never port sharing: a second listener on a taken port
  // must fail, not silently split the traffic with the first.
  int one = 1;
  bool ok = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
            ::listen(fd, static_cast<int>(maxBacklog())) == 0;
  if (fd >= 0) err = errno;
  ::freeaddrinfo(found);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    // An address this computer does not have (IPv6 switched off) is told apart from a taken port.
    util::Code code =
        err == EAFNOSUPPORT || err == EADDRNOTAVAIL ? util::Code::kNotFound : util::Code::kUnknown;
    return util::Status::Error(code,
                               fmt::format("listen tcp {}: bind: {}", address, std::strerror(err)));
  }
  return fd;
}

}  // namespace

util::StatusOr<std::vector<int>> OpenListeners(const std::vector<std::string>& hosts, int* port) {
  raiseDescriptorLimit();
  std::vector<int> fds;
  for (const std::string& host : hosts) {
    util::StatusOr<int> fd = openListener(host, *port);
    if (fd.ok()) {
      fds.push_back(fd.value());
      // Asked for any port, every address gets the one the system chose for the first.
      if (*port == 0) {
        std::string ip;
        EndpointOf(fd.value(), false, &ip, port);
      }
      continue;
    }
    // This computer's IPv6 loopback may be switched off; the IPv4 one is enough then.
    if (hosts.size() > 1 && host == "::1" && fd.status().code() == util::Code::kNotFound) continue;
    for (int open : fds) ::close(open);
    return fd.status();
  }
  return fds;
}

void EndpointOf(int fd, bool peer, std::string* ip, int* port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ip->clear();
  *port = 0;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    *ip = text;
    *port = ntohs(in.sin_port);
    return;
  }
  if (addr.ss_family != AF_INET6) return;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
  *port = ntohs(in6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
    *ip = text;
    return;
  }
  ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  *ip = text;
  if (in6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    *ip += '%';
    *ip += ::if_indextoname(in6.sin6_scope_id, name) ? std::string(name)
                                                     : std::to_string(in6.sin6_scope_id);
  }
}

std::string PeerKey(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return std::string(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
  }
  if (addr.ss_family != AF_INET6) return {};
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
  const char* bytes = reinterpret_cast<const char*>(&in6.sin6_addr);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return std::string(bytes + 12, 4);
  return std::string(bytes, sizeof in6.sin6_addr);
}

std::string UserKey(uid_t uid) {
  std::string key(1 + sizeof uid, 'u');
  std::memcpy(key.data() + 1, &uid, sizeof uid);
  return key;
}

}  // namespace http::internal
