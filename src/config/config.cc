#include "config/config.h"

namespace config {

Config NewConfig() { return Config(); }

}  // namespace config
