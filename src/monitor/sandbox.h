// The worker's first steps, before it reads anything from outside: it makes sure the descriptor it
// was given is the channel to the monitor that started it, gives up the ability to gain rights
// (no_new_privs), puts itself under its system-call allow-list and connects util::monitor_link.
//
//   if (const char* fd = std::getenv(monitor::kWorkerFdVariable)) monitor::EnterWorker(fd);
//
// Anything amiss ends the process with status 1 and one plain line; the monitor tells the exit.
// So does the monitor's end of the channel closing later.
#pragma once

namespace monitor {

// fdText: the value of ORIQSTEWARD_WORKER_FD. Call while the process has one thread.
void EnterWorker(const char* fdText);

// Puts the calling process under the worker's allow-list (no_new_privs must be set): every other
// system call fails with EPERM, clone3 with ENOSYS so the C library falls back to clone.
[[nodiscard]] bool LoadWorkerFilter();

}  // namespace monitor
