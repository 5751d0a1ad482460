// The platform hosts the agent trusts: the hosts of RegisterUrl, UploadUrl and TransferUrl, plus
// the comma-separated names of `trustedhosts`. Names compare without regard to letter case and
// ports are ignored. Every trust decision about a platform host or a browser's Origin asks this
// set.
//
//   config::TrustedHostSet trusted = config::TrustedHostSet::Of(*config::AppConfig());
//   if (!trusted.empty() && !trusted.ContainsHostOf(address)) refuse();
//
// An empty set means a PC not set up yet: callers then behave as before and trust no one less.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "config/config.h"

namespace config {

// At most this many names of `trustedhosts` are read; the rest is ignored.
inline constexpr size_t kMaxTrustedHosts = 64;

class TrustedHostSet {
 public:
  // The set of a configuration record. Entries of `trustedhosts` may carry a port or be whole
  // addresses ("https://host:8443/"); blank and malformed entries are skipped.
  static TrustedHostSet Of(const Config& cfg);

  bool empty() const { return hosts_.empty(); }
  // host as util::ParseHostPort gives it; letter case does not matter.
  bool Contains(std::string_view host) const;
  // True when address is an absolute address (util::ParseAbsoluteUrl) whose host is in the set.
  bool ContainsHostOf(std::string_view address) const;

 private:
  void addHostOf(std::string_view address);
  std::set<std::string, std::less<>> hosts_;
};

}  // namespace config
