// Whether an address is one of this computer's: loopback, the unspecified address (which reaches
// this computer when connected to), an address of any of its interfaces as getifaddrs lists them
// now, or one a local route delivers here (the kernel lets a socket bind to it). The agent's own
// outbound calls use it so that no answer can send them back here.
//
//   if (util::IsAddressOfThisComputer(ip)) refuse();
//
// Stateless; any thread. Asks the kernel for the interface list on every call.
#pragma once

#include <string_view>

namespace util {

// ip is an IPv4 or IPv6 literal without brackets (an IPv4-mapped IPv6 address counts as its IPv4
// address). Anything that is not a literal is no address of this computer.
bool IsAddressOfThisComputer(std::string_view ip);

}  // namespace util
