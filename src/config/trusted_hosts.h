// The platform hosts the agent trusts: the hosts of RegisterUrl, UploadUrl and TransferUrl, plus
// the comma-separated names of `trustedhosts`. Names compare without regard to letter case and
// ports are ignored. Every trust decision about a platform host or a browser's Origin asks this
// set.
//
//   config::TrustedHostSet trusted = config::TrustedHostSet::Of(*config::AppConfig());
//   if (!trusted.ContainsHostOf(address)) refuse(config::ShownRefusedHost(address));
//   client::DownFile(url, path, trusted.HostCheck());  // every hop of the exchange, too
//
// Loopback names and addresses (util::IsLoopbackHost) are never platform hosts, even when listed:
// any local user can listen there. An empty set means a PC not set up yet, which trusts no one.
// A set is a value: copy it freely, between threads too.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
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
  // Contains as a check for the client calls (client/httpclient.h); it holds its own copy of the
  // set, so it may outlive this one.
  std::function<bool(std::string_view host)> HostCheck() const;

 private:
  void addHostOf(std::string_view address);
  void add(std::string host);
  std::set<std::string, std::less<>> hosts_;
};

// A check for the client calls (client/httpclient.h) that allows the hosts of the addresses as
// they are configured, loopback ones too (the configured address is where the call is meant to
// go), and, when given, the hosts of a trusted set. An address that does not parse adds nothing.
std::function<bool(std::string_view host)> HostCheckOf(
    std::initializer_list<std::string_view> addresses, const TrustedHostSet* also = nullptr);

// The host of an address for a refusal line: its host when it parses, otherwise the text itself;
// as util::LogValue shows it, since the address may come from a hostile answer.
std::string ShownRefusedHost(std::string_view address);

}  // namespace config
