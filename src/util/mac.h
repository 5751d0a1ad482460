// The MAC address by which the platform and the broker know this computer.
//
// One rule on every system: mac.cc holds it, mac_posix.cc (getifaddrs) and mac_windows.cc
// (GetAdaptersAddresses) only list the interfaces as NetInterface records.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"

namespace util {

// The hardware address of the first interface that is up, not a loopback and has an IPv4 address,
// as lower-case hex pairs joined by ":"; empty when there is none. A found address is kept for the
// life of the process; an empty result is looked up again at the next call. Logs "mac:%s".
std::string GetMacAddress();

// The lookup behind it; fails with "unable to determine MAC address".
Status getMacAddress(std::string* out);

// What the rule needs to know of one interface, in the system's listing order.
struct NetInterface {
  bool up = false;
  bool loopback = false;
  bool ipv4 = false;  // has an IPv4 address, plain or IPv4-mapped IPv6
  std::string hw;     // HardwareAddressText of its link-layer address
};

// The interfaces of this computer (mac_posix.cc, mac_windows.cc).
Status ListNetInterfaces(std::vector<NetInterface>* out);

// The address of the first interface the rule accepts; fails with "unable to determine MAC
// address".
Status ChooseMacAddress(const std::vector<NetInterface>& interfaces, std::string* out);

// Link-layer bytes as lower-case hex pairs joined by ":"; empty when there are none or all are zero
// (as tunnels report them). At most kMaxHardwareAddress bytes are read.
constexpr size_t kMaxHardwareAddress = 24;
std::string HardwareAddressText(const unsigned char* bytes, size_t len);

// An IPv6 address (16 bytes) of the ::ffff:a.b.c.d form.
bool IsIPv4MappedAddress(const unsigned char* v6);

}  // namespace util
