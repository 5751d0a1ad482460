// The worker as a process: which account it runs as, and its start by fork and exec of the
// agent's own executable. The child drops to the account before exec (groups, gids, the whole
// capability bounding set, ambient capabilities, then uids) and dies with the monitor.
//
//   monitor::WorkerAccount account = monitor::ChooseWorkerAccount();
//   util::StatusOr<pid_t> pid = monitor::StartWorker(account, workerEnd.get(), restarts);
//
// The worker finds its end of the channel through kWorkerFdVariable; kWorkerRestartsVariable says
// how many workers ran before it.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace monitor {

inline constexpr const char* kWorkerFdVariable = "ORIQSTEWARD_WORKER_FD";
inline constexpr const char* kWorkerRestartsVariable = "ORIQSTEWARD_WORKER_RESTARTS";

struct WorkerAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  // Another account than the monitor's: a root monitor whose worker user exists.
  bool separated = false;
  std::string name;  // the worker user's name when separated
  // Why a root monitor's worker is not separated; empty otherwise.
  std::string why;
};

// The worker user (util::WorkerUserName()) when the monitor is root, that user exists and can
// walk into the installation root; otherwise the monitor's own uid and gid, not separated. An
// installation below a directory closed to others (a build tree in /root) would leave a worker
// without its pages, its log and its files: there it runs as root, still filtered.
WorkerAccount ChooseWorkerAccount();

// Starts a worker on workerEnd (the only descriptor it inherits besides 0, 1 and 2). Fails when
// the fork fails; a child that cannot drop its rights or exec ends with status 127 before it runs
// anything.
util::StatusOr<pid_t> StartWorker(const WorkerAccount& account, int workerEnd, int restarts);

}  // namespace monitor
