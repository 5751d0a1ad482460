// winsock2.h before windows.h (which iphlpapi.h brings), or the old winsock.h comes in instead.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/mac.h"

namespace util {

namespace {

// The adapter list of a machine with a few dozen adapters fits in a few tens of kilobytes; the list
// can grow between the call that sizes it and the one that fills it, so that is tried a few times.
constexpr ULONG kFirstBuffer = 16 * 1024;
constexpr int kTries = 4;

bool hasIPv4(const IP_ADAPTER_ADDRESSES& a) {
  for (const IP_ADAPTER_UNICAST_ADDRESS* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
    const sockaddr* sa = u->Address.lpSockaddr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET) return true;
    if (sa->sa_family == AF_INET6 &&
        IsIPv4MappedAddress(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// In the order Windows lists its adapters.
Status ListNetInterfaces(std::vector<NetInterface>* out) {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER |
                      GAA_FLAG_SKIP_FRIENDLY_NAME;
  // 8-byte aligned, as the records in it need.
  std::vector<uint64_t> buffer(kFirstBuffer / sizeof(uint64_t));
  ULONG size = 0;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int k = 0; k < kTries && rc == ERROR_BUFFER_OVERFLOW; ++k) {
    size = static_cast<ULONG>(buffer.size() * sizeof(uint64_t));
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buffer.resize(size / sizeof(uint64_t) + 1);
  }
  out->clear();
  if (rc == ERROR_NO_DATA) return Status::OK();
  if (rc != NO_ERROR) return Status::Error("GetAdaptersAddresses failed");
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr;
       a = a->Next) {
    NetInterface i;
    i.up = a->OperStatus == IfOperStatusUp;
    i.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    i.ipv4 = hasIPv4(*a);
    i.hw = HardwareAddressText(
        a->PhysicalAddress, std::min<size_t>(a->PhysicalAddressLength, sizeof a->PhysicalAddress));
    out->push_back(std::move(i));
  }
  return Status::OK();
}

}  // namespace util
