// Test-only hooks of the client package, in a header of their own so that no production file
// includes them.
#pragma once

#include <chrono>
#include <optional>

namespace client::internal {

// Shortens the no-progress limit of exchanges without a time limit of their own (kNoProgressLimit
// in client/exchange.h); std::nullopt restores it.
void SetNoProgressLimitForTesting(std::optional<std::chrono::seconds> limit);

}  // namespace client::internal
