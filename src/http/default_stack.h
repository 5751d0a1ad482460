// The router's default stack, installed first on every router: the request logger (one line per
// request on standard output, after the reply) and the recovery (a handler that throws gets 500
// with an empty body, the failure reported on standard error, and the listener goes on serving).
#pragma once

#include "http/handler.h"

namespace http::internal {

void RequestLogger(Context& c);
void Recovery(Context& c);

}  // namespace http::internal
