// Test-only hooks of the status package, in a header of their own so that no production file
// includes them.
#pragma once

namespace status {

// Forgets everything recorded.
void ResetForTesting();

}  // namespace status
