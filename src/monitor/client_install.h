// Installing a meeting-client package as one step: the package is unpacked into a staging
// directory beside the application directory, checked, completed with the files of the installed
// tree that it does not carry (hard links), written to disk, and exchanged with the application
// directory in one rename. The replaced tree stays beside it as the previous version until the
// next install. While any process runs the client, the exchange waits with the tree staged.
//
//   util::UniqueFd pkg(::open(path, O_RDONLY | O_CLOEXEC));
//   InstallOutcome o = monitor::InstallClientPackage(pkg.get(),
//   util::meeting_client::AppDirectory());
//
// Names beside "<dir>": "<dir>.staging" (being built, or staged and waiting) and "<dir>.previous".
// After a kill at any moment "<dir>" is the old tree whole or the new tree whole; the staging
// directory a kill leaves is removed by RemoveLeftoverStaging at the next start. One call at a
// time (the monitor's install request, which holds a private copy of the worker's package).
#pragma once

#include <string>
#include <string_view>

#include "status/outcomes.h"

namespace monitor {

struct InstallOutcome {
  enum Result { kInstalled, kWaiting, kFailed } result = kFailed;
  status::Outcome shown;  // for the status page: updated (to a version), waiting, or the error
};

// Installs the ZIP package open for reading at packageFd into appDir. Logs "更新成功", or
// "更新失败,<error>" with appDir untouched and no staging directory left. When the exchange
// cannot work (appDir is a mount point, a link, missing, or on another file system than its
// parent) logs one warning why and unpacks over appDir file by file instead. The same package
// staged already is not unpacked again: the tree is exchanged once the client has closed (how a
// later pass finishes a waiting update); a different package replaces it.
InstallOutcome InstallClientPackage(int packageFd, const std::string& appDir);

// Removes "<appDir>.staging" when a killed agent left it, with one warning. Called at start,
// before anything else touches the client.
void RemoveLeftoverStaging(const std::string& appDir);

// Tells the test hook (monitor/testing.h) that the step done is done; nothing without one.
void InstallStep(std::string_view done);

std::string StagingDirectory(const std::string& appDir);
std::string PreviousDirectory(const std::string& appDir);

}  // namespace monitor
