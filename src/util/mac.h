// The MAC address by which the platform and the broker know this computer.
#pragma once

#include <string>

#include "util/error.h"

namespace util {

// The hardware address of the first interface that is up, not a loopback and has an IPv4 address,
// as lower-case hex pairs joined by ":"; empty when there is none. A found address is kept for the
// life of the process; an empty result is looked up again at the next call. Logs "mac:%s".
std::string GetMacAddress();

// The lookup behind it; fails with "unable to determine MAC address".
Status getMacAddress(std::string* out);

}  // namespace util
