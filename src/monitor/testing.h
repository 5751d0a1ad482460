// Test-only hooks of the monitor package, in a header of their own so that no production file
// includes them.
#pragma once

#include <functional>
#include <string_view>

namespace monitor {

// Called by the install request with the step just done: "copied" (the worker's package is in
// the monitor's own file), then InstallClientPackage's "unpacked", "carried", "checked",
// "synced", "exchanged", "kept", "cleaned". Empty restores none.
void SetInstallStepHookForTesting(std::function<void(std::string_view step)> hook);

}  // namespace monitor
