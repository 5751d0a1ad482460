// What the transport asks of the router: where a request's handler runs and how large a body its
// route takes, once the head is in, and the reply, once the request is whole (transport.h).
#pragma once

#include <cstddef>
#include <functional>

#include "http/reply.h"
#include "http/request.h"

namespace http::internal {

// What the transport learns of a request's route once its head is complete.
struct RouteFacts {
  WorkClass work = WorkClass::kInline;  // where its handler runs
  size_t bodyLimit = 0;                 // the body it takes at most
};

// Which answer the chain ends in: the route's handler, its busy answer (the class's queue is
// full), or the refusal of a body larger than the route takes (413, nothing of it read).
enum class Answer { kRoute, kBusy, kTooLarge };

struct Dispatcher {
  // Builds the reply; runs on an event thread or, when the route's work class says so, on a
  // worker.
  std::function<void(Request&, Reply*, Answer)> serve;
  // Once per request, when its head is complete (on the event thread).
  std::function<RouteFacts(const Request&)> route;
};

}  // namespace http::internal
