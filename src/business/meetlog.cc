#include "business/meetlog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "business/business.h"
#include "business/endpoints.h"
#include "client/httpclient.h"
#include "config/config.h"
#include "status/agent_state.h"
#include "util/files.h"
#include "util/location.h"
#include "util/log.h"
#include "util/meeting_client.h"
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

std::string localDate(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

util::Status readNames(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sysError("open", dir);
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->emplace_back(e->d_name);
  }
  util::Status result = errno != 0 ? sysError("readdirent", dir) : util::Status::OK();
  ::closedir(d);
  // Byte order, so the walk (and what it prints) does not depend on the file system.
  std::sort(names->begin(), names->end());
  return result;
}

// Visits one entry already examined with lstat; a link is never followed, so it is judged (and
// removed) as the link itself.
util::Status visit(const std::string& path, const struct stat& st, Clock::time_point cutoff) {
  if (!S_ISDIR(st.st_mode)) {
    Clock::time_point mtime = modTime(st);
    if (mtime >= cutoff) return util::Status::OK();
    util::ConsoleRaw(fmt::format("Deleting: {} (Last Modified: {})\n", path, localDate(mtime)));
    if (::unlink(path.c_str()) != 0) return sysError("remove", path);
    return util::Status::OK();
  }
  std::vector<std::string> names;
  if (util::Status st2 = readNames(path, &names); !st2.ok()) return st2;
  for (const std::string& name : names) {
    std::string child = util::JoinPath(path, name);
    struct stat cst;
    if (::lstat(child.c_str(), &cst) != 0) return sysError("lstat", child);
    if (util::Status r = visit(child, cst, cutoff); !r.ok()) return r;
  }
  return util::Status::OK();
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

}  // namespace

std::string getUserDataPath(const std::string& appName) {
  std::string configDir = util::meeting_client::ConfigDirectory();
  if (configDir.empty()) return "";
  return util::JoinPath(configDir, appName);
}

std::string getLogPath(const std::string& filetype, const std::string& logTime) {
  std::string date = logDate(logTime);
  if (date.empty()) return "";
  std::string dataPath = getUserDataPath(util::meeting_client::kAppName);
  if (dataPath.empty()) return "";
  if (filetype == "1") {
    return util::JoinPath(util::meeting_client::WebLogDirectory(dataPath), "web-" + date + ".log");
  }
  if (filetype == "2") {
    return util::JoinPath(util::meeting_client::ConsoleLogDirectory(dataPath),
                          "console-" + date + ".log");
  }
  return "";
}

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

void delLog(const std::string& targetDir, Clock::time_point sixMonthsAgo) {
  struct stat st;
  util::Status result = ::lstat(targetDir.c_str(), &st) != 0 ? sysError("lstat", targetDir)
                                                             : visit(targetDir, st, sixMonthsAgo);
  if (!result.ok()) {
    util::Console("Error:", result.message());
    return;
  }
  util::Console("Cleanup completed");
}

void delOldLog() {
  std::string dataPath = getUserDataPath(util::meeting_client::kAppName);
  if (dataPath.empty()) return;
  Clock::time_point cutoff = sixMonthsBefore(util::Now());
  delLog(util::meeting_client::WebLogDirectory(dataPath), cutoff);
  delLog(util::meeting_client::ConsoleLogDirectory(dataPath), cutoff);
}

void GetUploadLogInfo(const std::string& url) {
  if (getUserDataPath(util::meeting_client::kAppName).empty()) {
    LOG_ERROR("找不到当前用户的主目录，跳过客户端日志的清理和上传");
    return;
  }
  delOldLog();
  if (!util::HasHttpPrefix(url)) return;

  std::string base = util::BaseAddress(url);
  util::json::Json query = {{"params", {{"mac", config::AppConfig()->Mac}}}};
  client::PostResult answer = client::DoPostJson(base + endpoints::kUploadFileInfo, query);
  if (!answer.status.ok()) return status::RecordLogUpload(0, answer.status.message());

  UpMeetLogInfo info;
  if (util::Status st = util::json::Decode(answer.body, &info); !st.ok()) {
    util::Console(st.message());
    status::RecordLogUpload(0, st.message());
    return;
  }
  if (info.Custom.Code != 1) return status::RecordLogUpload(0, "nothing requested");

  std::string uploadUrl = base + endpoints::kUploadClientLog;
  int uploaded = 0;
  std::string outcome = "uploaded";
  for (const UpLoadItem& item : info.Custom.UpLoadInfo) {
    if (item.FileType.empty()) continue;
    for (const std::string& fileType : util::SplitAll(item.FileType, ';')) {
      std::string path = getLogPath(fileType, item.OperateTime);
      if (path.empty() || !util::FilesIsExist(path)) continue;
      client::UploadResult up = client::UploadFilesWithParams(
          {path}, uploadUrl, "file", {{"logType", fileType}, {"operateguid", item.OperateGuid}});
      if (!up.status.ok()) LOG_ERROR("上传失败: {}", up.status.message());
      LOG_INFO("响应码:{}，响应内容：{}", up.status_code, up.body);
      if (up.status.ok()) ++uploaded;
      if (!up.status.ok()) outcome = "上传失败: " + up.status.message();
    }
  }
  status::RecordLogUpload(uploaded, outcome);
}

}  // namespace business
