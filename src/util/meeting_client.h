// The meeting client's programs and files are business knowledge (business/meeting_client.h); this
// name stays only for the status page until it includes that header itself.
#pragma once

#include "business/meeting_client.h"

namespace util {
namespace meeting_client = business::meeting_client;
}  // namespace util
