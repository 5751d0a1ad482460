// Test-only hooks of the config package, in a header of their own so that no production file
// includes them.
#pragma once

#include "config/config.h"

namespace config {

// Publishes a record as the current one and forgets learned broker settings.
void SetAppConfigForTesting(Config cfg);

}  // namespace config
