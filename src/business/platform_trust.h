// The trust check every platform exchange of the maintenance duties makes on its own addresses,
// beside the host check its client calls carry for each redirect (client/httpclient.h).
//
//   config::TrustedHostSet trusted = config::TrustedHostSet::Of(*config::AppConfig());
//   if (auto refused = business::RefuseUntrusted(trusted, url, "客户端更新")) return *refused;
//   client::DownFile(url, path, trusted.HostCheck());
//
// Addresses come from updateurl.txt and from the platform's own answers, so each is judged where
// it is used. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/trusted_hosts.h"

namespace business {

// Nothing when address is on a trusted host. Otherwise the refusal, already logged as one warning
// that names the host (escaped and cut short) and the duty that was not done.
std::optional<std::string> RefuseUntrusted(const config::TrustedHostSet& trusted,
                                           std::string_view address, std::string_view duty);

}  // namespace business
