// The meeting client's log files: the platform's log request, the uploads, and the six-month
// clean-up.
//
//   business::GetUploadLogInfo("http://platform:8080/page?x=1");  // clean up, then upload
//
// GetUploadLogInfo is what the maintenance cycle calls. The helpers below
// are the steps it is made of, exposed so each can be exercised on its own. Clean-up lines go to
// standard output only; upload outcomes go to the log.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "business/meeting_client.h"
#include "util/json.h"

namespace business {

// One log request of the platform.
struct UpLoadItem {
  std::string UserGuid;
  std::string BiaoDuanGuid;
  std::string OperateTime;  // "YYYY-MM-DD hh:mm:ss"; its date picks the day's file
  std::string FileType;     // "1" web log, "2" console log, several joined by ";"
  std::string OperateGuid;  // sent back with every upload

  static void JsonFields(util::json::Fields<UpLoadItem>& f) {
    f.Text("userguid", &UpLoadItem::UserGuid);
    f.Text("biaoduanguid", &UpLoadItem::BiaoDuanGuid);
    f.Text("operatetime", &UpLoadItem::OperateTime);
    f.Text("filetype", &UpLoadItem::FileType);
    f.Text("operateguid", &UpLoadItem::OperateGuid);
  }
};

struct UpMeetLogCustom {
  std::vector<UpLoadItem> UpLoadInfo;
  long long Code = 0;  // 1: act on UpLoadInfo
  std::string Text;

  static void JsonFields(util::json::Fields<UpMeetLogCustom>& f) {
    f.List("uploadinfo", &UpMeetLogCustom::UpLoadInfo);
    f.Int("code", &UpMeetLogCustom::Code);
    f.Text("text", &UpMeetLogCustom::Text);
  }
};

struct UpMeetLogStatus {
  long long Code = 0;
  std::string Text;

  static void JsonFields(util::json::Fields<UpMeetLogStatus>& f) {
    f.Int("code", &UpMeetLogStatus::Code);
    f.Text("text", &UpMeetLogStatus::Text);
  }
};

// The platform's answer to the log request query.
struct UpMeetLogInfo {
  UpMeetLogCustom Custom;
  UpMeetLogStatus Status;

  static void JsonFields(util::json::Fields<UpMeetLogInfo>& f) {
    f.Object("custom", &UpMeetLogInfo::Custom);
    f.Object("status", &UpMeetLogInfo::Status);
  }
};

// Deletes client logs older than six months, then uploads the logs the platform asks for. The logs
// are those of account, the user who last started the client (meeting_client::ConfigHomeOf); an
// empty name or root means the agent's own. A user's configuration directory that is a link or
// belongs to someone else is not walked at all, with one line saying why.
void GetUploadLogInfo(const std::string& url, const std::string& account = "");

// The user's configuration directory joined with appName; empty when no home directory is known.
std::string getUserDataPath(const std::string& appName);

// Path of the web ("1") or console ("2") log file of the day written in logTime, which must be
// exactly "YYYY-MM-DD hh:mm:ss" and a real date and time. Empty for anything else.
std::string getLogPath(const std::string& filetype, const std::string& logTime);
// The same under home's configuration directory.
std::string getLogPath(const std::string& filetype, const std::string& logTime,
                       const meeting_client::ConfigHome& home);

// now moved back six calendar months in local time; a day the month lacks rolls over into the next
// month (31 August gives 3 March) and the time of day stays.
std::chrono::system_clock::time_point sixMonthsBefore(std::chrono::system_clock::time_point now);

// Deletes every regular file under targetDir modified strictly before sixMonthsAgo, walking
// in name order without following links. Each step is taken relative to a directory already open,
// so a directory swapped for a link meanwhile cannot lead the walk (or a deletion) out of the
// tree; a tree deeper than 64 levels or longer than PATH_MAX ends the walk. The first error ends
// the walk ("Error: ..." on standard output); otherwise "Cleanup completed" is printed.
void delLog(const std::string& targetDir, std::chrono::system_clock::time_point sixMonthsAgo);

// delLog on the web log directory, then on the console log directory, with the cut-off taken from
// util::Now(). The directories are reached from the configuration directory without following a
// link below it. Does nothing when no client data directory can be formed.
void delOldLog();
// The same under home's configuration directory, reached as meeting_client::OpenConfigDirectory
// says.
void delOldLog(const meeting_client::ConfigHome& home);

}  // namespace business
