// The installation root and the log directory under it.
//
// The installation root is the directory that holds the executable's directory: /opt/x/bin/agent
// gives /opt/x. It holds config.json, logs/, web/html/, updateurl.txt and update.zip.
#pragma once

#include <string>

#include "util/error.h"
#include "util/mutex.h"

namespace util {

class Location {
 public:
  // Sets the log directory to <installation root>/logs and creates it when missing.
  void Init() EXCLUDES(mu_);
  // Creates the directory with all missing parents (0777 before umask) when it does not exist.
  Status EnsureDirectoryExist(const std::string& directory);
  std::string GetLogDirectory() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::string logDirectory_ GUARDED_BY(mu_);
};

// The process-wide Location, created on first use.
Location& GetLocation();

// Absolute path of the running executable as the system reports it (a " (deleted)" suffix
// removed); empty when it cannot be found. Ignores the installation root override.
std::string ExecutableFile();
// Directory of the running executable, or "." when its path cannot be found.
std::string GetExePath();
// The installation root: the directory of GetExePath() by the same rule.
std::string GetExeUpPath();

}  // namespace util
