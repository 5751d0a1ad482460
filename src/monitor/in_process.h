// A monitor inside the calling process, for tests: one Serve thread on a fresh socket pair whose
// other end util::monitor_link connects to, so in-process code takes the real channel and the
// real handlers. The worker is this process itself.
//
//   monitor::ServeInProcess();  // once, before any request; later calls do nothing
#pragma once

namespace monitor {

void ServeInProcess();

}  // namespace monitor
