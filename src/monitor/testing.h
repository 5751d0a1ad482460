// Test-only hooks of the monitor package, in a header of their own so that no production file but
// their definitions includes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace monitor {

namespace internal {
extern std::atomic<uint64_t> g_pam_checks;
}  // namespace internal

// How many credentials this process has handed to PAM so far.
inline uint64_t PamChecksForTesting() {
  return internal::g_pam_checks.load(std::memory_order_relaxed);
}

// Called by the install request with the step just done: "copied" (the worker's package is in
// the monitor's own file), then InstallClientPackage's "unpacked", "carried", "checked",
// "synced", "exchanged", "kept", "cleaned". Empty restores none.
void SetInstallStepHookForTesting(std::function<void(std::string_view step)> hook);

}  // namespace monitor
