#include "util/meeting_client_paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/files.h"
#include "util/mutex.h"
#include "util/path.h"
#include "util/proc_scan.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/url.h"

namespace util::meeting_client {

namespace {

constexpr const char* kLinuxProgram = "/usr/bin/oriqwebclient-meeting";
constexpr const char* kLinuxAppDir = "/usr/lib/oriqwebclient-meeting/resources/app";
constexpr const char* kWindowsProgram = "C:/Ombrix/oriqwebclient-meeting/oriqwebclient-meeting.exe";
constexpr const char* kWindowsAppDir = "C:/Ombrix/oriqwebclient-meeting/resources/app";

// Fixed paths, moved under the test prefix when one is set, with tail appended: built in one
// string, as the version file's path is on every question for the version.
std::string fixedPath(std::string_view path, std::string_view tail = {}) {
  std::string prefix = util::ClientPathPrefix();
  const bool slash = !prefix.empty() && path.front() != '/';
  std::string out;
  out.reserve(prefix.size() + (slash ? 1 : 0) + path.size() + tail.size());
  out += prefix;
  if (slash) out += '/';
  out += path;
  out += tail;
  return out;
}

const char* appDir(bool windows) { return windows ? kWindowsAppDir : kLinuxAppDir; }

}  // namespace

StatusOr<std::string> DecodeVersion(const std::string& text) {
  AppInfo info;
  Status st = json::Decode(text, &info);
  if (!st.ok()) return Status::Error(Code::kInvalid, st.message());
  return info.Version;
}

std::string ClientProgramFor(bool windows) {
  return fixedPath(windows ? kWindowsProgram : kLinuxProgram);
}
std::string AppDirectoryFor(bool windows) { return fixedPath(appDir(windows)); }
std::string VersionFileFor(bool windows) { return fixedPath(appDir(windows), "/package.json"); }
std::string VideoPlayerFor(bool windows) {
  return fixedPath(appDir(windows),
                   windows ? "/OriqVideoPlay/OriqVideoPlay.exe" : "/OriqVideoPlay/OriqVideoPlay");
}

std::vector<std::string> ClientArguments(const std::string& pageAddress) {
  return {pageAddress, "true", "false", ""};
}

bool AreClientArguments(const std::vector<std::string>& args) {
  return args.size() == 4 && util::ParseWebAddress(args[0]) && args == ClientArguments(args[0]);
}

std::string AppDirectory() { return AppDirectoryFor(util::IsWindows()); }
std::string VersionFile() { return VersionFileFor(util::IsWindows()); }

namespace {

// The path as /proc names executables: links resolved, when it exists.
std::string canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) != nullptr) return buf;
  return util::CleanPath(path);
}

}  // namespace

pid_t RunningClientProcess() {
  const bool windows = util::IsWindows();
  const std::string installation = util::DirName(util::DirName(AppDirectoryFor(windows)));
  return util::FindProcessRunning({canonical(ClientProgramFor(windows))},
                                  {canonical(installation) + "/"});
}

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

namespace {

// The name of uid in the account database, or its number.
std::string accountName(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

// Opens name inside parent (or the absolute path when parent is AT_FDCWD) as a directory without
// following a link there, and checks that uid or root owns it. path names it in errors.
util::Status openOwnedDir(int parent, const std::string& name, const std::string& path, uid_t uid,
                          util::UniqueFd* out) {
  util::UniqueFd fd = util::OpenDirAt(parent, name);
  if (!fd.valid()) {
    int err = errno;
    if (err == ELOOP) return util::Status::Error(util::Code::kRefused, path + " 是符号链接");
    return util::Status::Error(err == ENOENT ? util::Code::kNotFound : util::Code::kIo,
                               util::PathErrorText("open", path, err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    return util::Status::Error(util::Code::kIo, util::PathErrorText("stat", path, errno));
  }
  if (st.st_uid != uid && st.st_uid != 0) {
    return util::Status::Error(util::Code::kRefused,
                               path + " 属于 " + accountName(st.st_uid) + "，不属于该用户或 root");
  }
  *out = std::move(fd);
  return util::Status::OK();
}

}  // namespace

util::StatusOr<ConfigHome> ConfigHomeOf(const std::string& account) {
  ConfigHome home;
  if (!account.empty()) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
      return util::Status::Error(util::Code::kNotFound, "没有用户 " + util::EscapeControl(account));
    }
    if (pw.pw_uid != 0) {
      if (pw.pw_dir == nullptr || pw.pw_dir[0] != '/') {
        return util::Status::Error(util::Code::kNotFound,
                                   "用户 " + std::string(pw.pw_name) + " 没有主目录");
      }
      home.own = false;
      home.user = pw.pw_name;
      home.uid = pw.pw_uid;
      home.path = util::JoinPath(util::CleanPath(pw.pw_dir), ".config");
      return home;
    }
  }
  home.uid = ::geteuid();
  home.user = accountName(home.uid);
  home.path = ConfigDirectory();
  return home;
}

util::Status OpenConfigDirectory(const ConfigHome& home, util::UniqueFd* out) {
  if (home.own) {
    util::UniqueFd fd(::open(home.path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      return util::Status::Error(errno == ENOENT ? util::Code::kNotFound : util::Code::kIo,
                                 util::PathErrorText("open", home.path, errno));
    }
    *out = std::move(fd);
    return util::Status::OK();
  }
  std::string homeDir = util::DirName(home.path);
  util::UniqueFd dir;
  if (util::Status st = openOwnedDir(AT_FDCWD, homeDir, homeDir, home.uid, &dir); !st.ok()) {
    return st;
  }
  return openOwnedDir(dir.get(), ".config", home.path, home.uid, out);
}

int OpenClientDirectory(const ConfigHome& home, const std::string& rel, UniqueFd* out,
                        std::string* path) {
  *path = home.path;
  UniqueFd dir;
  if (Status st = OpenConfigDirectory(home, &dir); !st.ok()) {
    return st.code() == Code::kNotFound ? ENOENT : st.code() == Code::kRefused ? EPERM : EIO;
  }
  for (const std::string& comp : SplitAll(std::string(kAppName) + "/" + rel, '/')) {
    if (comp.empty()) continue;
    *path = JoinPath(*path, comp);
    UniqueFd next = OpenDirAt(dir.get(), comp);
    if (!next.valid()) return errno;
    dir = std::move(next);
  }
  *out = std::move(dir);
  return 0;
}

std::string WebLogDirectory(const std::string& dataPath) {
  return util::JoinPath(dataPath, kWebLogs);
}
std::string ConsoleLogDirectory(const std::string& dataPath) {
  return util::JoinPath(dataPath, kConsoleLogs);
}

}  // namespace util::meeting_client
