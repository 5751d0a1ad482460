#include "util/mac.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/log.h"
#include "util/mutex.h"

namespace util {

namespace {

Mutex g_mac_mu;
std::string g_macAddress GUARDED_BY(g_mac_mu);
bool g_macLookedUp GUARDED_BY(g_mac_mu) = false;

// The most glibc's getifaddrs keeps of a link-layer address.
constexpr size_t kMaxHardwareAddress = 24;

struct Iface {
  std::string name;
  unsigned flags = 0;
  std::string hw;
  bool ipv4 = false;
};

bool isIPv4Form(const sockaddr* sa) {
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) return true;
  if (sa->sa_family == AF_INET6) {
    const auto* a = &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a->s6_addr, kPrefix, sizeof kPrefix) == 0;
  }
  return false;
}

// The link-layer address as text; empty when it is missing or all zero (as tunnels report it).
// glibc stores up to 24 bytes behind sockaddr_ll (longer than its sll_addr[8]), so the bytes are
// read from the start of that field.
std::string hardwareAddress(const sockaddr* sa) {
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
  const auto* bytes = reinterpret_cast<const unsigned char*>(sa) + offsetof(sockaddr_ll, sll_addr);
  size_t len = std::min<size_t>(ll->sll_halen, kMaxHardwareAddress);
  bool nonzero = false;
  for (size_t k = 0; k < len; ++k) nonzero = nonzero || bytes[k] != 0;
  if (!nonzero) return "";
  std::string hw;
  for (size_t k = 0; k < len; ++k) {
    if (k > 0) hw += ':';
    hw += fmt::format("{:02x}", bytes[k]);
  }
  return hw;
}

}  // namespace

Status getMacAddress(std::string* out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Status::Error("unable to determine MAC address");
  std::vector<Iface> ifaces;
  auto find = [&](const char* name) -> Iface& {
    for (auto& i : ifaces) {
      if (i.name == name) return i;
    }
    Iface fresh;
    fresh.name = name;
    ifaces.push_back(std::move(fresh));
    return ifaces.back();
  };
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    Iface& i = find(ifa->ifa_name);
    i.flags = ifa->ifa_flags;
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      i.hw = hardwareAddress(ifa->ifa_addr);
    } else if (isIPv4Form(ifa->ifa_addr)) {
      i.ipv4 = true;
    }
  }
  ::freeifaddrs(list);
  for (const auto& i : ifaces) {
    if ((i.flags & IFF_UP) == 0 || (i.flags & IFF_LOOPBACK) != 0) continue;
    if (!i.ipv4 || i.hw.empty()) continue;
    *out = i.hw;
    return Status::OK();
  }
  return Status::Error("unable to determine MAC address");
}

std::string GetMacAddress() {
  std::string mac;
  {
    MutexLock lock(&g_mac_mu);
    // The first call looks once more when that look found nothing.
    if (!g_macLookedUp) {
      g_macLookedUp = true;
      std::string found;
      if (getMacAddress(&found).ok()) g_macAddress = found;
    }
    if (g_macAddress.empty()) {
      std::string found;
      if (getMacAddress(&found).ok()) g_macAddress = found;
    }
    mac = g_macAddress;
  }
  LOG_INFO("mac:{}", mac);
  return mac;
}

}  // namespace util
