// One service per installation: the service run holds an exclusive lock on a file in the
// installation root for the life of its process, with its process id inside, so that a second
// copy started from the same root can say which process runs and leave before it logs or listens.
// Copies in other installation roots lock other files and do not meet.
//
//   main_pkg::InstanceLock lock = main_pkg::LockInstance();   // before LogInit
//   if (lock.outcome == main_pkg::LockOutcome::kRunning)
//   util::PlainFatal(AlreadyRunningText(lock));
//
// The descriptor is opened close-on-exec and is never closed, so the lock ends with the process
// and no started program inherits it.
#pragma once

#include <sys/types.h>

#include <string>

namespace main_pkg {

// The lock file's name in the installation root.
inline constexpr const char* kLockFileName = "oriqsteward.lock";

enum class LockOutcome {
  kHeld,         // this process holds the lock now
  kRunning,      // another process holds it: the service runs already
  kUnavailable,  // the file could not be opened or locked (read-only root, a link in its place)
};

struct InstanceLock {
  LockOutcome outcome = LockOutcome::kUnavailable;
  std::string path;
  pid_t holder = 0;   // kRunning: the process id the file names; 0 when it names none
  std::string error;  // kUnavailable: what failed
};

// Takes the lock on <installation root>/oriqsteward.lock (created 0600 when missing, never through
// a symbolic link) and writes this process's id into it.
InstanceLock LockInstance();

// The one line a second copy leaves with: the service runs, under which process id.
std::string AlreadyRunningText(const InstanceLock& lock);

}  // namespace main_pkg
