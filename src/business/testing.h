// Test-only hooks of the business package, in a header of their own so that no production file
// includes them.
#pragma once

#include <functional>
#include <string_view>

namespace business {

// Called by InstallClientPackage between its steps with the step just done: "unpacked",
// "carried", "checked", "synced", "exchanged", "kept", "cleaned". Empty restores none.
void SetInstallStepHookForTesting(std::function<void(std::string_view step)> hook);

}  // namespace business
