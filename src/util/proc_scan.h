// Bounded looks at the running processes through /proc: what every scan shares (the process
// directories, a capped read of one of their files), and the one question the update asks: does
// any process, of any user, run a program from these places.
//
//   util::ForEachProcess(kMax, [&](pid_t pid, int dir) { return found(dir); });
//   pid_t pid = util::FindProcessRunning({"/usr/bin/x"}, {"/usr/lib/x/"});
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace util {

// Calls visit with each process's id and an open descriptor of its /proc directory, at most
// maxProcesses times; stops early when visit returns true.
void ForEachProcess(size_t maxProcesses, const std::function<bool(pid_t pid, int pidDir)>& visit);

// Whether s is a non-empty run of decimal digits, as the names of /proc's process and fd entries.
bool AllDigits(const char* s);

// At most limit bytes of the file name in dirfd; empty when it cannot be read.
std::string ReadBoundedAt(int dirfd, const char* name, size_t limit);

// A process whose executable is one of files, or lies below one of dirs (each given with its
// trailing "/"), or 0 when none is seen. All paths are canonical. The executable is read from
// /proc/PID/exe; where that is not readable (another user's process, without the privilege) from
// the first word of its command line when that is an absolute path. The scan is bounded.
pid_t FindProcessRunning(const std::vector<std::string>& files,
                         const std::vector<std::string>& dirs);

}  // namespace util
