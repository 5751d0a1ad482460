// The meeting client's log files: the platform's log request, the uploads, and the six-month
// clean-up.
//
//   business::GetUploadLogInfo("http://platform:8080/page?x=1");  // clean up, then upload
//
// GetUploadLogInfo is what the maintenance cycle calls. Clean-up lines go to standard output only;
// upload outcomes go to the log.
#pragma once

#include <string>
#include <vector>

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

// Deletes client logs older than six months, then uploads the logs the platform asks for. The
// files are reached only through the monitor, which lists, opens and deletes them as the user it
// last started the client for (the agent's own when none, or root); account, the user the worker
// recorded for that start, names the owner on the status page and in the lines. A user's
// configuration directory that is a link or belongs to someone else is not walked at all, with one
// line saying why. The clean-up prints each
// file it deletes; "six months" counts calendar months in local time. A requested day's log is
// web-YYYY-MM-DD.log (type "1") or console-YYYY-MM-DD.log (type "2") of an operation time of
// exactly "YYYY-MM-DD hh:mm:ss"; other types and times upload nothing.
void GetUploadLogInfo(const std::string& url, const std::string& account = "");

}  // namespace business
