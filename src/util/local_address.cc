#include "util/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "util/url.h"

namespace util {

namespace {

// An address as 16 bytes: IPv4 in its IPv4-mapped IPv6 form, so both families compare alike.
struct Address {
  unsigned char bytes[16] = {};
};

bool parse(std::string_view text, Address* out) {
  std::string s(text);
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out->bytes[10] = out->bytes[11] = 0xff;
    std::memcpy(out->bytes + 12, &a4, 4);
    return true;
  }
  return inet_pton(AF_INET6, s.c_str(), out->bytes) == 1;
}

bool fromSockaddr(const sockaddr* sa, Address* out) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    out->bytes[10] = out->bytes[11] = 0xff;
    std::memcpy(out->bytes + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(out->bytes, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return true;
  }
  return false;
}

bool unspecified(const Address& a) {
  static const Address kAny6{};
  Address any4{};
  any4.bytes[10] = any4.bytes[11] = 0xff;
  return std::memcmp(a.bytes, kAny6.bytes, 16) == 0 || std::memcmp(a.bytes, any4.bytes, 16) == 0;
}

bool onAnInterface(const Address& a) {
  ifaddrs* list = nullptr;
  // Without the list nothing can be told apart: count the address as this computer's, since the
  // caller refuses what is.
  if (::getifaddrs(&list) != 0) return true;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    Address mine;
    if (fromSockaddr(i->ifa_addr, &mine) && std::memcmp(mine.bytes, a.bytes, 16) == 0) {
      return true;
    }
  }
  return false;
}

// The kernel lets a socket bind only to an address it delivers here, including those a local
// route makes this computer's without naming them on an interface. With binding to foreign
// addresses allowed (ip_nonlocal_bind), every address binds, and every one counts as local.
bool bindable(const Address& a) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.bytes, kMapped, 12) == 0) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, a.bytes + 12, 4);
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    v6->sin6_family = AF_INET6;
    std::memcpy(&v6->sin6_addr, a.bytes, 16);
    len = sizeof *v6;
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return bound;
}

}  // namespace

bool IsAddressOfThisComputer(std::string_view ip) {
  Address a;
  if (!parse(ip, &a)) return false;
  return IsLoopbackHost(ip) || unspecified(a) || onAnInterface(a) || bindable(a);
}

}  // namespace util
