// The monitor's main loop in the service run: one worker at a time, each served on a thread of its
// own (monitor::Serve), started again after it dies, and stopped with the monitor.
//
//   main_pkg::BlockStopSignals();  // SIGTERM and SIGINT blocked before any thread exists
//   util::LogInit();
//   monitor::Supervise();          // returns once a stop signal ended the worker
//
// A worker that dies is told in one log line with its exit status and replaced after
// kFirstRestartDelay, doubling up to kLongestRestartDelay while workers keep dying; a worker that
// lived kQuietLife makes the next wait the first one again. The waits are util::TimerLength ones.
#pragma once

#include <chrono>

namespace monitor {

inline constexpr std::chrono::milliseconds kFirstRestartDelay{1000};
inline constexpr std::chrono::milliseconds kLongestRestartDelay{30000};
inline constexpr std::chrono::milliseconds kQuietLife{60000};
// How long a worker has to end after the stop signal is passed on before it is killed.
inline constexpr std::chrono::milliseconds kWorkerStopLimit{5000};

// The nominal wait before the next worker, given the last wait (zero before the first restart)
// and whether the worker that died lived kQuietLife (scaled) or longer.
std::chrono::milliseconds NextRestartDelay(std::chrono::milliseconds last, bool livedQuietly);

// Runs workers until SIGTERM or SIGINT arrives (both blocked in the calling thread), passes
// SIGTERM on to the running worker, waits for it (then kills it) and returns.
void Supervise();

}  // namespace monitor
