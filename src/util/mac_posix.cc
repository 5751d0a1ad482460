#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>

#include "util/mac.h"

namespace util {

namespace {

bool isIPv4Form(const sockaddr* sa) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) return true;
  if (sa->sa_family == AF_INET6) {
    return IsIPv4MappedAddress(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  }
  return false;
}

// glibc stores up to 24 bytes behind sockaddr_ll (longer than its sll_addr[8]), so the bytes are
// read from the start of that field.
std::string hardwareAddress(const sockaddr* sa) {
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
  const auto* bytes = reinterpret_cast<const unsigned char*>(sa) + offsetof(sockaddr_ll, sll_addr);
  return HardwareAddressText(bytes, ll->sll_halen);
}

}  // namespace

// getifaddrs lists an interface once per address; its entries are merged by name, in the order
// the names first appear.
Status ListNetInterfaces(std::vector<NetInterface>* out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Status::Error("getifaddrs failed");
  std::vector<std::string> names;
  out->clear();
  auto find = [&](const char* name) -> NetInterface& {
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == name) return (*out)[k];
    }
    names.emplace_back(name);
    out->emplace_back();
    return out->back();
  };
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    NetInterface& i = find(ifa->ifa_name);
    i.up = (ifa->ifa_flags & IFF_UP) != 0;
    i.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      i.hw = hardwareAddress(ifa->ifa_addr);
    } else if (isIPv4Form(ifa->ifa_addr)) {
      i.ipv4 = true;
    }
  }
  ::freeifaddrs(list);
  return Status::OK();
}

}  // namespace util
