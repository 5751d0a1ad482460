// The meeting client's programs and files, by host system, in one place. The client is installed
// separately; the agent starts it, reads its version, updates its application directory, and
// uploads and prunes its logs. Tests move every fixed path under util::ClientPathPrefix().
#pragma once

#include <string>

namespace business::meeting_client {

// Windows paths when the host system's name is "windows", Linux paths for any other name.
std::string ClientProgramFor(bool windows);
std::string AppDirectoryFor(bool windows);
std::string VersionFileFor(bool windows);
std::string VideoPlayerFor(bool windows);

// The same, choosing by util::IsWindows().
std::string AppDirectory();
std::string VersionFile();

// The user's configuration directory: XDG_CONFIG_HOME when set and not empty, else the home
// directory ($HOME, else the password database) joined with ".config". Empty when neither is known.
std::string ConfigDirectory();
// The client data directory: ConfigDirectory() joined with "oriqwebclient-meeting". Empty when no
// home directory can be found.
std::string UserDataPath();
// Directories of the web logs ("1") and console logs ("2") under the data directory.
std::string WebLogDirectory(const std::string& dataPath);
std::string ConsoleLogDirectory(const std::string& dataPath);

inline constexpr const char* kAppName = "oriqwebclient-meeting";
// The log directories relative to the data directory.
inline constexpr const char* kWebLogs = "meetlogs/weblogs";
inline constexpr const char* kConsoleLogs = "meetlogs/conslogs";

}  // namespace business::meeting_client
