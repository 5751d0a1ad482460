#include "business/meetlog.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "business/endpoints.h"
#include "business/meeting_client.h"
#include "business/platform_trust.h"
#include "client/httpclient.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "config/trusted_hosts.h"
#include "monitor/handlers.h"
#include "status/agent_state.h"
#include "util/account.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/local_time.h"
#include "util/log.h"
#include "util/monitor_link.h"
#include "util/path.h"
#include "util/seams.h"
#include "util/strings.h"

namespace business {

namespace {

using Clock = std::chrono::system_clock;

// A hostile tree cannot make the walk recurse without end or build paths no call accepts.
constexpr int kMaxDepth = 64;

// One question about the client's logs to the monitor, which alone may reach the files of the
// user who last started the client, and does so as that user. A process without a monitor
// answers it itself.
util::monitor_link::Reply askLogs(monitor::LogOperation op, monitor::LogDirectory dir,
                                  const std::string& name) {
  util::monitor_link::Reply reply;
  if (!util::monitor_link::Connected()) {
    monitor::HandleClientLogs({::getpid(), ::getuid(), ::getgid(), false},
                              monitor::ClientLogs{op, dir, name}, &reply);
    return reply;
  }
  static constexpr const char* kOps[] = {"list", "open", "delete"};
  static constexpr const char* kDirs[] = {"web", "console"};
  util::Status st =
      util::monitor_link::Call({util::monitor_link::Verb::kClientLogs,
                                {kOps[static_cast<int>(op)], kDirs[static_cast<int>(dir)], name}},
                               &reply);
  if (!st.ok()) {
    reply.code = st.code();
    reply.message = st.message();
    reply.fields.clear();
  }
  return reply;
}

util::Status failure(const util::monitor_link::Reply& reply) {
  return util::Status::Error(reply.code, reply.message);
}

// The errno of a failed step the monitor reports, and whether its path names the entry name
// itself (rather than a directory on the way to it); 0 when the reply names no step.
int failedStep(const util::monitor_link::Reply& reply, const std::string& name, bool* atName) {
  long long err = 0;
  if (reply.fields.size() != 3 || !util::ParseInt64(reply.fields[1], &err)) return 0;
  const std::string& path = reply.fields[2];
  *atName = path.size() > name.size() && path[path.size() - name.size() - 1] == '/' &&
            path.compare(path.size() - name.size(), name.size(), name) == 0;
  return static_cast<int>(err);
}

// One entry of a listing: its kind ('f' regular file, 'd' directory, 'l' link, 'o' other), its
// modification time and its name.
struct Entry {
  char kind = 'o';
  Clock::time_point mtime;
  std::string name;
};

std::vector<Entry> entriesOf(const std::string& packed) {
  std::vector<Entry> entries;
  if (packed.empty()) return entries;
  for (const std::string& text : util::SplitAll(packed, '\0')) {
    size_t space = text.find(' ', 2);
    long long ns = 0;
    if (text.size() < 4 || text[1] != ' ' || space == std::string::npos ||
        !util::ParseInt64(text.substr(2, space - 2), &ns)) {
      continue;
    }
    entries.push_back({text[0],
                       Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                           std::chrono::nanoseconds(ns))),
                       text.substr(space + 1)});
  }
  return entries;
}

// Deletes every regular file of the log directory's subdirectory rel ("" for the directory
// itself) modified before cutoff, walking its subdirectories in name order; a link, FIFO, device
// or socket stays, and no link is ever followed (the monitor's rules).
util::Status cleanAt(monitor::LogDirectory which, const std::string& rel, Clock::time_point cutoff,
                     int depth) {
  util::monitor_link::Reply listing = askLogs(monitor::LogOperation::kList, which, rel);
  if (listing.code != util::Code::kOk && depth == 0) {
    // The log directory itself replaced by a link or a file is an entry like any other: judged,
    // never followed, and a link stays.
    const std::string logs = which == monitor::LogDirectory::kWeb ? meeting_client::kWebLogs
                                                                  : meeting_client::kConsoleLogs;
    bool atName = false;
    int err = failedStep(listing, logs.substr(logs.rfind('/') + 1), &atName);
    if (atName && (err == ELOOP || err == ENOTDIR)) return util::Status::OK();
  }
  if (listing.code != util::Code::kOk) return failure(listing);
  if (listing.fields.size() != 2) return util::Status::Error("unexpected listing");
  const std::string path = listing.fields[0];
  for (const Entry& e : entriesOf(listing.fields[1])) {
    const std::string childPath = util::JoinPath(path, e.name);
    const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.kind == 'f') {
      if (e.mtime >= cutoff) continue;
      util::ConsoleRaw(fmt::format("Deleting: {} (Last Modified: {})\n",
                                   util::EscapeControl(childPath), util::LocalDate(e.mtime)));
      util::monitor_link::Reply done = askLogs(monitor::LogOperation::kDelete, which, childRel);
      if (done.code != util::Code::kOk) return failure(done);
    } else if (e.kind == 'd') {
      if (depth + 1 >= kMaxDepth || childPath.size() >= PATH_MAX) {
        return util::Status::Error(util::PathErrorText("open", childPath, ENAMETOOLONG));
      }
      if (util::Status st = cleanAt(which, childRel, cutoff, depth + 1); !st.ok()) return st;
    }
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

// A requested day's log: which directory, the file's name there, and its path for the lines.
struct LogFile {
  monitor::LogDirectory directory;
  std::string name;
  std::string path;
};

// The web ("1") or console ("2") log file of the day written in logTime, which must be exactly
// "YYYY-MM-DD hh:mm:ss" and a real date and time, under home's configuration directory. Nothing
// for anything else.
std::optional<LogFile> getLogFile(const std::string& filetype, const std::string& logTime,
                                  const meeting_client::ConfigHome& home) {
  std::string date = logDate(logTime);
  if (date.empty() || home.path.empty()) return std::nullopt;
  std::string dataPath = util::JoinPath(home.path, meeting_client::kAppName);
  if (filetype == "1") {
    std::string name = "web-" + date + ".log";
    return LogFile{monitor::LogDirectory::kWeb, name,
                   util::JoinPath(meeting_client::WebLogDirectory(dataPath), name)};
  }
  if (filetype == "2") {
    std::string name = "console-" + date + ".log";
    return LogFile{monitor::LogDirectory::kConsole, name,
                   util::JoinPath(meeting_client::ConsoleLogDirectory(dataPath), name)};
  }
  return std::nullopt;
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
// The monitor reaches the directories from its client user's configuration directory as
// meeting_client::OpenConfigDirectory says, without following a link below it; a tree deeper than
// 64 levels or longer than PATH_MAX ends the walk. The first error ends a directory's walk
// ("Error: ..." on standard output); otherwise "Cleanup completed" is printed.
void delOldLog(const meeting_client::ConfigHome& home) {
  if (home.path.empty()) return;
  Clock::time_point cutoff = sixMonthsBefore(util::Now());
  for (monitor::LogDirectory which :
       {monitor::LogDirectory::kWeb, monitor::LogDirectory::kConsole}) {
    reportWalk(cleanAt(which, "", cutoff, 0));
  }
}

// Logs an upload's outcome and hands it back, so the pass can count it.
std::optional<util::Status> reportUpload(const client::UploadResult& up) {
  if (!up.status.ok()) LOG_ERROR("上传失败: {}", up.status.message());
  LOG_INFO("响应码:{}，响应内容：{}", up.statusCode, util::LogValue(up.body));
  return up.status;
}

// Uploads the log file when it exists. The monitor opens it as its user, reaching its directory
// without following links; a link, FIFO, device or socket in its place is skipped with one line
// and never read, so no pass can block on it.
std::optional<util::Status> uploadLog(const LogFile& log, const std::string& uploadUrl,
                                      const std::map<std::string, std::string>& fields,
                                      const client::HostCheck& hostAllowed) {
  util::monitor_link::Reply opened = askLogs(monitor::LogOperation::kOpen, log.directory, log.name);
  if (opened.code == util::Code::kOk && opened.fd.valid()) {
    return reportUpload(client::UploadOpenFile(std::move(opened.fd), log.path, uploadUrl, "file",
                                               fields, hostAllowed));
  }
  bool theFile = false;
  if (int err = failedStep(opened, log.name, &theFile); err != 0) {
    if (err == ENOENT) return std::nullopt;  // no such log
    if (!theFile && (err == ELOOP || err == ENOTDIR)) {
      LOG_INFO("跳过客户端日志 {}: {} 不是目录", log.path, opened.fields[2]);
      return std::nullopt;
    }
  }
  if (opened.code == util::Code::kRefused && opened.fields.empty()) {
    LOG_INFO("跳过客户端日志 {}: 不是普通文件", log.path);
    return std::nullopt;
  }
  return reportUpload({"", 0, failure(opened)});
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
  // The agent's own logs are those of the monitor's user, who reads them, not the worker's.
  std::optional<uid_t> monitor = util::monitor_link::MonitorUid();
  util::StatusOr<util::Account> own =
      home.own && monitor ? util::AccountFor(*monitor, {})
                          : util::StatusOr<util::Account>(util::Status::Error("not the own"));
  status::RecordLogOwner(own.ok() ? own->name : home.user);
  if (home.path.empty()) {
    LOG_ERROR("找不到当前用户的主目录，跳过客户端日志的清理和上传");
    return;
  }
  // A user's configuration directory that is a link or someone else's is not walked at all.
  util::monitor_link::Reply probe =
      askLogs(monitor::LogOperation::kList, monitor::LogDirectory::kWeb, "");
  if (probe.code == util::Code::kRefused && !probe.fields.empty() && probe.fields[0] == "config") {
    LOG_WARNING("跳过用户 {} 的客户端日志: {}", util::EscapeControl(home.user),
                util::EscapeControl(probe.message));
    return status::RecordLogUpload(0, status::Outcome::Failed(probe.message));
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
      std::optional<LogFile> log = getLogFile(fileType, item.OperateTime, home);
      if (!log) continue;
      std::optional<util::Status> up =
          uploadLog(*log, uploadUrl, {{"logType", fileType}, {"operateguid", item.OperateGuid}},
                    trusted.HostCheck());
      if (!up) continue;
      if (up->ok()) ++uploaded;
      if (!up->ok()) outcome = status::Outcome::Failed("上传失败: " + up->message());
    }
  }
  status::RecordLogUpload(uploaded, outcome);
}

}  // namespace business
