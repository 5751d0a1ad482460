#include "config/trusted_hosts.h"

#include <optional>

#include "util/strings.h"
#include "util/url.h"

namespace config {

void TrustedHostSet::add(std::string host) {
  // Contains lowers only its argument, so host must already be lower case here.
  if (!util::IsLoopbackHost(host)) hosts_.insert(std::move(host));
}

void TrustedHostSet::addHostOf(std::string_view address) {
  if (std::optional<util::Url> u = util::ParseAbsoluteUrl(address)) add(std::move(u->host));
}

TrustedHostSet TrustedHostSet::Of(const Config& cfg) {
  TrustedHostSet set;
  set.addHostOf(cfg.RegisterUrl);
  set.addHostOf(cfg.UploadUrl);
  set.addHostOf(cfg.TransferUrl);
  std::string_view rest = cfg.TrustedHosts;
  // Read entry by entry, so a huge value costs no more than the names kept.
  for (size_t seen = 0; !rest.empty() && seen < kMaxTrustedHosts; ++seen) {
    size_t comma = rest.find(',');
    std::string entry = util::TrimSpace(rest.substr(0, comma));
    // With "a,b:1" the first pass leaves "b:1"; the second finds no comma and empties rest, ending
    // the loop. Blank entries count towards the bound too.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry.find("://") != std::string::npos) {
      set.addHostOf(entry);
    } else if (std::optional<util::HostPort> hp = util::ParseHostPort(entry)) {
      set.add(std::move(hp->host));
    }
  }
  return set;
}

bool TrustedHostSet::Contains(std::string_view host) const {
  return hosts_.count(util::ToLowerAscii(host)) > 0;
}

bool TrustedHostSet::ContainsHostOf(std::string_view address) const {
  std::optional<util::Url> u = util::ParseAbsoluteUrl(address);
  return u && Contains(u->host);
}

std::function<bool(std::string_view host)> TrustedHostSet::HostCheck() const {
  return [set = *this](std::string_view host) { return set.Contains(host); };
}

std::function<bool(std::string_view host)> HostCheckOf(
    std::initializer_list<std::string_view> addresses, const TrustedHostSet* also) {
  std::set<std::string, std::less<>> hosts;
  for (std::string_view address : addresses) {
    if (std::optional<util::Url> u = util::ParseAbsoluteUrl(address)) hosts.insert(u->host);
  }
  std::optional<TrustedHostSet> trusted;
  if (also != nullptr) trusted = *also;
  return [hosts = std::move(hosts), trusted = std::move(trusted)](std::string_view host) {
    std::string h = util::ToLowerAscii(host);
    return hosts.count(h) > 0 || (trusted && trusted->Contains(h));
  };
}

std::string ShownRefusedHost(std::string_view address) {
  std::optional<util::Url> u = util::ParseAbsoluteUrl(address);
  std::string_view host = u ? std::string_view(u->host) : address;
  return util::LogValue(host);
}

}  // namespace config
