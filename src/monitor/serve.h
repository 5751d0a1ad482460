// The monitor's loop over one worker's end of the channel: every record the worker sends is read,
// checked and answered; nothing the worker sends can end the loop but closing its end.
//
//   monitor::Serve(monitorEnd.get(), worker);  // returns once the worker's end is closed
#pragma once

#include <functional>

#include "monitor/handlers.h"

namespace monitor {

// Serves fd until the worker's end is closed (or fails for good). Requests run on a bounded set of
// threads of the monitor's own; Serve waits for those still running before it returns.
void Serve(int fd, const WorkerIdentity& worker);

// The same, calling ready on Serve's thread once everything it holds is in place, just before it
// waits for the first record. From then on, until a record comes, the thread holds no lock, so a
// process that forks (a test's child) copies none held halfway.
void Serve(int fd, const WorkerIdentity& worker, const std::function<void()>& ready);

}  // namespace monitor
