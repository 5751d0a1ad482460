#include "business/meeting_client.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "util/location.h"
#include "util/seams.h"

namespace business::meeting_client {

namespace {

constexpr const char* kLinuxProgram = "/usr/bin/oriqwebclient-meeting";
constexpr const char* kLinuxAppDir = "/usr/lib/oriqwebclient-meeting/resources/app";
constexpr const char* kWindowsProgram = "C:/Ombrix/oriqwebclient-meeting/oriqwebclient-meeting.exe";
constexpr const char* kWindowsAppDir = "C:/Ombrix/oriqwebclient-meeting/resources/app";

// Fixed paths, moved under the test prefix when one is set.
std::string fixedPath(const std::string& path) {
  std::string prefix = util::ClientPathPrefix();
  if (prefix.empty()) return path;
  return prefix + (path.front() == '/' ? "" : "/") + path;
}

}  // namespace

std::string ClientProgramFor(bool windows) {
  return fixedPath(windows ? kWindowsProgram : kLinuxProgram);
}
std::string AppDirectoryFor(bool windows) {
  return fixedPath(windows ? kWindowsAppDir : kLinuxAppDir);
}
std::string VersionFileFor(bool windows) { return AppDirectoryFor(windows) + "/package.json"; }
std::string VideoPlayerFor(bool windows) {
  return AppDirectoryFor(windows) +
         (windows ? "/OriqVideoPlay/OriqVideoPlay.exe" : "/OriqVideoPlay/OriqVideoPlay");
}

std::string AppDirectory() { return AppDirectoryFor(util::IsWindows()); }
std::string VersionFile() { return VersionFileFor(util::IsWindows()); }

std::string ConfigDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return util::CleanPath(xdg);
  const char* home = std::getenv("HOME");
  std::string h = home != nullptr ? home : "";
  if (h.empty()) {
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
      h = result->pw_dir;
    }
  }
  if (h.empty()) return "";
  return util::JoinPath(h, ".config");
}

std::string UserDataPath() {
  std::string configDir = ConfigDirectory();
  if (configDir.empty()) return "";
  return util::JoinPath(configDir, kAppName);
}

std::string WebLogDirectory(const std::string& dataPath) {
  return util::JoinPath(dataPath, kWebLogs);
}
std::string ConsoleLogDirectory(const std::string& dataPath) {
  return util::JoinPath(dataPath, kConsoleLogs);
}

}  // namespace business::meeting_client
