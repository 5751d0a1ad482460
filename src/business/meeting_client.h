// The meeting client's installed version, read from its version file. Its programs and paths are
// util::meeting_client's (util/meeting_client_paths.h), named here too for the business code.
#pragma once

#include <string>

#include "util/error.h"
#include "util/meeting_client_paths.h"

namespace business::meeting_client {

using util::meeting_client::AppDirectory;
using util::meeting_client::AppDirectoryFor;
using util::meeting_client::ClientProgramFor;
using util::meeting_client::ConfigDirectory;
using util::meeting_client::ConfigHome;
using util::meeting_client::ConfigHomeOf;
using util::meeting_client::ConsoleLogDirectory;
using util::meeting_client::DecodeVersion;
using util::meeting_client::kAppName;
using util::meeting_client::kConsoleLogs;
using util::meeting_client::kWebLogs;
using util::meeting_client::OpenConfigDirectory;
using util::meeting_client::RunningClientProcess;
using util::meeting_client::VersionFile;
using util::meeting_client::VersionFileFor;
using util::meeting_client::VideoPlayerFor;
using util::meeting_client::WebLogDirectory;

// The "version" of VersionFile(). The file is read again only after something on the way to it
// has changed (util/path_watch.h), so asking often costs one read of an inotify queue; where the
// way cannot be watched, only when what stat reports of the file changes (device, inode, size,
// modification or change time), one stat a call. The same from any thread. kNotFound when there is
// no version file, kIo when it cannot be read, kInvalid with the decoder's message when it does not
// decode.
util::StatusOr<std::string> InstalledVersion();

}  // namespace business::meeting_client
