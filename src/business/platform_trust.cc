/*
 * Turns a failed host check into a single text that is both logged as a warning and returned, so
 * log and caller show the same words.
 */
#include "business/platform_trust.h"

#include <fmt/format.h>

#include "util/log.h"

namespace business {

std::optional<std::string> RefuseUntrusted(const config::TrustedHostSet& trusted,
                                           std::string_view address, std::string_view duty) {
  if (trusted.ContainsHostOf(address)) return std::nullopt;
  std::string text =
      fmt::format("地址的主机不受信任，不做{}: {}", duty, config::ShownRefusedHost(address));
  LOG_WARNING("{}", text);
  return text;
}

}  // namespace business
