#include "util/mac.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/log.h"
#include "util/mutex.h"

namespace util {

namespace {

const char kNoAddress[] = "unable to determine MAC address";

Mutex g_mac_mu;
std::string g_macAddress GUARDED_BY(g_mac_mu);
bool g_macLookedUp GUARDED_BY(g_mac_mu) = false;

}  // namespace

std::string HardwareAddressText(const unsigned char* bytes, size_t len) {
  len = std::min(len, kMaxHardwareAddress);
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

bool IsIPv4MappedAddress(const unsigned char* v6) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(v6, kPrefix, sizeof kPrefix) == 0;
}

Status ChooseMacAddress(const std::vector<NetInterface>& interfaces, std::string* out) {
  for (const NetInterface& i : interfaces) {
    if (!i.up || i.loopback || !i.ipv4 || i.hw.empty()) continue;
    *out = i.hw;
    return Status::OK();
  }
  return Status::Error(kNoAddress);
}

Status getMacAddress(std::string* out) {
  std::vector<NetInterface> interfaces;
  if (!ListNetInterfaces(&interfaces).ok()) return Status::Error(kNoAddress);
  return ChooseMacAddress(interfaces, out);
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
