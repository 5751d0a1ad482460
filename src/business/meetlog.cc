#include "business/meetlog.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "business/endpoints.h"
#include "business/meeting_client.h"
#include "business/platform_trust.h"
#include "client/httpclient.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/trusted_hosts.h"
#include "status/agent_state.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/local_time.h"
#include "util/log.h"
#include "util/path.h"
#include "util/seams.h"
#include "util/strings.h"

namespace business {

namespace {

using Clock = std::chrono::system_clock;

util::Status sysError(const char* op, const std::string& path) {
  return util::Status::Error(util::PathErrorText(op, path, errno));
}

Clock::time_point modTime(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A hostile tree cannot make the walk recurse without end or build paths no call accepts.
constexpr int kMaxDepth = 64;

// The entry names of the open directory dir, in byte order so the walk (and what it prints) does
// not depend on the file system. dir stays open; the stream reads a duplicate of it.
util::Status readNames(int dir, const std::string& path, std::vector<std::string>* names) {
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return sysError("open", path);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    util::UniqueFd closer(dup);
    return sysError("open", path);
  }
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  util::Status result = errno != 0 ? sysError("readdirent", path) : util::Status::OK();
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return result;
}

// Visits the entry name of the open directory parent, shown as path. Every step is taken relative
// to a directory already open, and no link is ever followed: a link is judged and removed as the
// link itself, and a directory swapped for a link meanwhile makes the open fail (ELOOP) rather
// than leading the walk out of the tree.
util::Status visitAt(int parent, const std::string& name, const std::string& path,
                     Clock::time_point cutoff, int depth) {
  struct stat st;
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return sysError("lstat", path);
  }
  if (!S_ISDIR(st.st_mode)) {
    // Only the client's own files: a link, FIFO, device or socket someone put here stays.
    if (!S_ISREG(st.st_mode)) return util::Status::OK();
    Clock::time_point mtime = modTime(st);
    if (mtime >= cutoff) return util::Status::OK();
    util::ConsoleRaw(fmt::format("Deleting: {} (Last Modified: {})\n", util::EscapeControl(path),
                                 util::LocalDate(mtime)));
    // Removes whatever now has the name inside this directory; a directory put there meanwhile
    // is refused (EISDIR), anything else is only unlinked, never followed.
    if (::unlinkat(parent, name.c_str(), 0) != 0) return sysError("remove", path);
    return util::Status::OK();
  }
  if (depth >= kMaxDepth || path.size() >= PATH_MAX) {
    return util::Status::Error(util::PathErrorText("open", path, ENAMETOOLONG));
  }
  util::UniqueFd dir = util::OpenDirAt(parent, name);
  if (!dir.valid()) return sysError("open", path);
  std::vector<std::string> names;
  if (util::Status st2 = readNames(dir.get(), path, &names); !st2.ok()) return st2;
  for (const std::string& child : names) {
    util::Status r = visitAt(dir.get(), child, util::JoinPath(path, child), cutoff, depth + 1);
    if (!r.ok()) return r;
  }
  return util::Status::OK();
}

// The clean-up's closing console line.
void reportWalk(const util::Status& st) {
  if (!st.ok()) {
    util::Console("Error:", st.message());
    return;
  }
  util::Console("Cleanup completed");
}

// rel split into its directory part ("" for none) and its last component.
std::pair<std::string, std::string> splitLast(const std::string& rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

bool allDigits(const std::string& s, size_t pos, size_t n) {
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int number(const std::string& s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The "YYYY-MM-DD" part of a valid "YYYY-MM-DD hh:mm:ss", or empty text.
std::string logDate(const std::string& t) {
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' ||
      t[16] != ':') {
    return "";
  }
  if (!allDigits(t, 0, 4) || !allDigits(t, 5, 2) || !allDigits(t, 8, 2) || !allDigits(t, 11, 2) ||
      !allDigits(t, 14, 2) || !allDigits(t, 17, 2)) {
    return "";
  }
  int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return "";
  if (number(t, 11, 2) > 23 || number(t, 14, 2) > 59 || number(t, 17, 2) > 59) return "";
  return t.substr(0, 10);
}

// Path of the web ("1") or console ("2") log file of the day written in logTime, which must be
// exactly "YYYY-MM-DD hh:mm:ss" and a real date and time, under home's configuration directory.
// Empty for anything else.
std::string getLogPath(const std::string& filetype, const std::string& logTime,
                       const meeting_client::ConfigHome& home) {
  std::string date = logDate(logTime);
  if (date.empty() || home.path.empty()) return "";
  std::string dataPath = util::JoinPath(home.path, meeting_client::kAppName);
  if (filetype == "1") {
    return util::JoinPath(meeting_client::WebLogDirectory(dataPath), "web-" + date + ".log");
  }
  if (filetype == "2") {
    return util::JoinPath(meeting_client::ConsoleLogDirectory(dataPath),
                          "console-" + date + ".log");
  }
  return "";
}

// now moved back six calendar months in local time; a day the month lacks rolls over into the next
// month (31 August gives 3 March) and the time of day stays.
Clock::time_point sixMonthsBefore(Clock::time_point now) {
  auto whole = std::chrono::floor<std::chrono::seconds>(now);
  std::time_t t = Clock::to_time_t(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mon -= 6;
  // Let mktime pick the offset in force on the new date, so the wall-clock time stays put across a
  // daylight-saving change.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + (now - whole);
}

// Deletes every regular file of the web log directory, then of the console log directory, modified
// strictly before six months ago (util::Now()), walking in name order without following links.
// The directories are reached from home's configuration directory as
// meeting_client::OpenConfigDirectory says, without following a link below it; a tree deeper than
// 64 levels or longer than PATH_MAX ends the walk. The first error ends a directory's walk
// ("Error: ..." on standard output); otherwise "Cleanup completed" is printed.
void delOldLog(const meeting_client::ConfigHome& home) {
  if (home.path.empty()) return;
  Clock::time_point cutoff = sixMonthsBefore(util::Now());
  for (const char* rel : {meeting_client::kWebLogs, meeting_client::kConsoleLogs}) {
    auto [dirRel, name] = splitLast(rel);
    util::UniqueFd dir;
    std::string dirPath;
    if (int err = meeting_client::OpenClientDirectory(home, dirRel, &dir, &dirPath); err != 0) {
      reportWalk(util::Status::Error(util::PathErrorText("open", dirPath, err)));
      continue;
    }
    reportWalk(visitAt(dir.get(), name, util::JoinPath(dirPath, name), cutoff, 0));
  }
}

// Logs an upload's outcome and hands it back, so the pass can count it.
std::optional<util::Status> reportUpload(const client::UploadResult& up) {
  if (!up.status.ok()) LOG_ERROR("上传失败: {}", up.status.message());
  LOG_INFO("响应码:{}，响应内容：{}", up.statusCode, util::LogValue(up.body));
  return up.status;
}

// Uploads the log file at path (below the client data directory) when it exists. The file is
// opened relative to its directory, reached without following links; a link, FIFO, device or
// socket in its place is skipped with one line and never opened, so no pass can block on it.
std::optional<util::Status> uploadLog(const meeting_client::ConfigHome& home,
                                      const std::string& path, const std::string& uploadUrl,
                                      const std::map<std::string, std::string>& fields,
                                      const client::HostCheck& hostAllowed) {
  std::string dataPath = util::JoinPath(home.path, meeting_client::kAppName);
  auto [dirRel, name] = splitLast(path.substr(dataPath.size() + 1));
  util::UniqueFd dir;
  std::string dirPath;
  if (int err = meeting_client::OpenClientDirectory(home, dirRel, &dir, &dirPath); err != 0) {
    if (err == ENOENT) return std::nullopt;  // no such log
    if (err == ELOOP || err == ENOTDIR) {
      LOG_INFO("跳过客户端日志 {}: {} 不是目录", path, dirPath);
      return std::nullopt;
    }
    return reportUpload({"", 0, util::Status::Error(util::PathErrorText("open", dirPath, err))});
  }
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
  } else if (!S_ISREG(st.st_mode)) {
    LOG_INFO("跳过客户端日志 {}: 不是普通文件", path);
    return std::nullopt;
  }
  return reportUpload(
      client::UploadFileAt(dir.get(), name, path, uploadUrl, "file", fields, hostAllowed));
}

}  // namespace

void GetUploadLogInfo(const std::string& url, const std::string& account) {
  util::StatusOr<meeting_client::ConfigHome> found = meeting_client::ConfigHomeOf(account);
  if (!found.ok()) {
    LOG_WARNING("跳过客户端日志的清理和上传: {}", found.status().message());
    status::RecordLogOwner(util::EscapeControl(account));
    return status::RecordLogUpload(0, status::Outcome::Failed(found.status().message()));
  }
  const meeting_client::ConfigHome& home = found.value();
  status::RecordLogOwner(home.user);
  if (home.path.empty()) {
    LOG_ERROR("找不到当前用户的主目录，跳过客户端日志的清理和上传");
    return;
  }
  // A user's configuration directory that is a link or someone else's is not walked at all.
  if (!home.own) {
    util::UniqueFd configDir;
    if (util::Status st = meeting_client::OpenConfigDirectory(home, &configDir);
        st.code() == util::Code::kRefused) {
      LOG_WARNING("跳过用户 {} 的客户端日志: {}", util::EscapeControl(home.user),
                  util::EscapeControl(st.message()));
      return status::RecordLogUpload(0, status::Outcome::Failed(st.message()));
    }
  }
  delOldLog(home);
  if (!util::HasHttpPrefix(url)) return;

  std::string base = util::BaseAddress(url);
  // The request and every upload go to the same trusted host, redirects included.
  config::TrustedHostSet trusted = config::TrustedHostSet::Of(*config::AppConfig());
  if (auto refused = RefuseUntrusted(trusted, base, "客户端日志上传")) {
    return status::RecordLogUpload(0, status::Outcome::Failed(*refused));
  }
  util::json::Json query = {{"params", {{"mac", config::AppConfig()->Mac}}}};
  util::StatusOr<client::Response> answer =
      client::DoPostJson(base + endpoints::kUploadFileInfo, query, trusted.HostCheck());
  if (!answer.ok()) {
    return status::RecordLogUpload(0, status::Outcome::Failed(answer.status().message()));
  }

  UpMeetLogInfo info;
  if (util::Status st = util::json::Decode(answer->body, &info); !st.ok()) {
    util::Console(st.message());
    status::RecordLogUpload(0, status::Outcome::Failed(st.message()));
    return;
  }
  if (info.Custom.Code != 1) return status::RecordLogUpload(0, {status::Kind::kNothingRequested});

  std::string uploadUrl = base + endpoints::kUploadClientLog;
  int uploaded = 0;
  status::Outcome outcome{status::Kind::kUploaded};
  for (const UpLoadItem& item : info.Custom.UpLoadInfo) {
    if (item.FileType.empty()) continue;
    for (const std::string& fileType : util::SplitAll(item.FileType, ';')) {
      std::string path = getLogPath(fileType, item.OperateTime, home);
      if (path.empty()) continue;
      std::optional<util::Status> up = uploadLog(
          home, path, uploadUrl, {{"logType", fileType}, {"operateguid", item.OperateGuid}},
          trusted.HostCheck());
      if (!up) continue;
      if (up->ok()) ++uploaded;
      if (!up->ok()) outcome = status::Outcome::Failed("上传失败: " + up->message());
    }
  }
  status::RecordLogUpload(uploaded, outcome);
}

}  // namespace business
