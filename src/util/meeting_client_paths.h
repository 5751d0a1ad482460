// The meeting client's programs and files, by host system, in one place: where it is installed,
// whether it runs, and where a user's client keeps its logs. The client is installed separately;
// the agent starts it, updates its application directory, and uploads and prunes its logs, some of
// it as root and some as the worker, so both read the paths here. Tests move every fixed path
// under util::ClientPathPrefix().
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/fd.h"
#include "util/json.h"

namespace util::meeting_client {

// Windows paths when the host system's name is "windows", Linux paths for any other name.
std::string ClientProgramFor(bool windows);
std::string AppDirectoryFor(bool windows);
std::string VersionFileFor(bool windows);
std::string VideoPlayerFor(bool windows);

// The client's arguments: the page address to open, then "true", "false" and an empty text.
std::vector<std::string> ClientArguments(const std::string& pageAddress);
// Whether args are such arguments, for an http or https page address (never an option).
bool AreClientArguments(const std::vector<std::string>& args);

// The same, choosing by util::IsWindows().
std::string AppDirectory();
std::string VersionFile();

// What the agent reads from the client's version file (package.json): "version" must be a JSON
// string, and is empty when the file has none.
struct AppInfo {
  std::string Version;

  static void JsonFields(util::json::Fields<AppInfo>& f) { f.Text("version", &AppInfo::Version); }
};

// The "version" of a version file's text; kInvalid with the decoder's message when it does not
// decode.
StatusOr<std::string> DecodeVersion(const std::string& text);

// A process, of any user, that runs the client program or any program of the client's
// installation (the directory that holds resources/app, the video player included); 0 when none
// is seen. A bounded /proc scan (util/proc_scan.h).
pid_t RunningClientProcess();

// The user's configuration directory: XDG_CONFIG_HOME when set and not empty, else the home
// directory ($HOME, else the password database) joined with ".config". Empty when neither is known.
std::string ConfigDirectory();
// Whose configuration directory holds the client's logs: the agent's own (ConfigDirectory()), or
// that of the account that last started the client.
struct ConfigHome {
  bool own = true;
  std::string user;  // the account's name; for the agent's own, the name of the agent's user
  uid_t uid = 0;
  std::string path;  // the configuration directory; for the agent's own, ConfigDirectory()
};

// The configuration home of account: its home directory from the account database joined with
// ".config". The user's XDG_CONFIG_HOME is never read: it would come from the user's environment.
// An empty name or root gives the agent's own. kNotFound when there is no such account or it has
// no home directory.
StatusOr<ConfigHome> ConfigHomeOf(const std::string& account);

// Opens home's configuration directory into *out. The agent's own is named by the service's own
// environment, so a link there is followed. A user's is opened step by step, never through a link
// at the home directory or at ".config", and each must belong to that user or to root: a home that
// is a link, or one of someone else's, is refused and the error says why.
Status OpenConfigDirectory(const ConfigHome& home, UniqueFd* out);

// Opens the client data directory's subdirectory rel (components joined by "/", "" for the data
// directory itself) under home's configuration directory (OpenConfigDirectory says how that one
// is reached). Below it everything belongs to the desktop user, so each component is opened
// relative to the one before and a link at any step is refused, never followed into a tree of
// someone else's. Returns 0 or the errno of the failed step, whose path is in *path; a
// configuration directory refused for its owner or a link gives EPERM.
int OpenClientDirectory(const ConfigHome& home, const std::string& rel, UniqueFd* out,
                        std::string* path);

// Directories of the web logs ("1") and console logs ("2") under the data directory.
std::string WebLogDirectory(const std::string& dataPath);
std::string ConsoleLogDirectory(const std::string& dataPath);

// The descriptions of the transient scopes the client and its player start in (util/process.h):
// the service manager shows these instead of the command line.
inline constexpr const char* kClientScope = "oriqsteward: meeting client";
inline constexpr const char* kPlayerScope = "oriqsteward: video player";

// The sound settings made when the client starts, each one "pactl" run: the default output
// unmuted, at 80 percent. Nothing else is ever asked of pactl.
inline constexpr const char* kAudioProgram = "pactl";
inline constexpr std::array<std::array<const char*, 3>, 2> kAudioSettings = {{
    {"set-sink-mute", "@DEFAULT_SINK@", "0"},
    {"set-sink-volume", "@DEFAULT_SINK@", "80%"},
}};

inline constexpr const char* kAppName = "oriqwebclient-meeting";
// The log directories relative to the data directory.
inline constexpr const char* kWebLogs = "meetlogs/weblogs";
inline constexpr const char* kConsoleLogs = "meetlogs/conslogs";

}  // namespace util::meeting_client
