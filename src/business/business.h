// The platform services the workers run, in one include: registration and the status report, the
// client update, and the client logs. Code that needs only one of them includes its own header.
#pragma once

#include "business/meetlog.h"
#include "business/registration.h"
#include "business/update.h"
