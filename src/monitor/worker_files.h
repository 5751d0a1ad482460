// The only files a separated worker writes, handed to its account by the monitor: the log
// directory and the regular files directly in it, and updateurl.txt, clientuser.txt and update.zip
// in the installation root (created empty, 0644, when missing). Everything else under the root
// stays root's. Nothing is reached by following a link, and each object is checked for what it is
// before its owner changes; whatever is not as expected is left alone and told in one log line.
//
//   monitor::HandOverWorkerFiles(account.uid, account.gid);  // before each worker start
#pragma once

#include <sys/types.h>

namespace monitor {

// The log directory (made when missing) and the regular files in it.
void HandOverLogDirectory(uid_t uid, gid_t gid);

// HandOverLogDirectory, then the three files in the installation root.
void HandOverWorkerFiles(uid_t uid, gid_t gid);

}  // namespace monitor
