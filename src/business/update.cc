#include "business/update.h"

#include <fstream>
#include <sstream>

#include "business/app_info.h"
#include "business/business.h"
#include "business/endpoints.h"
#include "client/httpclient.h"
#include "util/files.h"
#include "util/location.h"
#include "util/log.h"
#include "util/meeting_client.h"
#include "util/strings.h"

namespace business {

namespace {

// The platform decides what is due; it only needs to know the installed build, and every room PC
// reports itself as the same package flavour.
constexpr const char* kExeType = "P";
constexpr const char* kOsTag = "linux-arm64";

bool readVersionFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = ss.str();
  return true;
}

}  // namespace

std::string UpdatePackagePath() { return util::JoinPath(util::GetExeUpPath(), "update.zip"); }

void AutoUpdateMeet(const std::string& url) {
  if (!util::HasHttpPrefix(url)) return;
  std::string checkUrl = util::BaseAddress(url) + endpoints::kIsUpdate;

  // No readable version file means no client is installed: nothing to update, nothing to say.
  std::string versionText;
  if (!readVersionFile(util::meeting_client::VersionFile(), &versionText)) return;

  AppInfo info;
  if (util::Status st = util::json::Decode(versionText, &info); !st.ok()) {
    // A package.json left half-written by an interrupted unpack must not take the agent down with
    // it; the next pass reads it again, and a later package can repair it.
    util::PlainLog("Error unmarshalling JSON: " + st.message());
    return;
  }

  util::json::Json body = {
      {"params", {{"exeType", kExeType}, {"os", kOsTag}, {"version", info.Version}}}};
  client::PostResult answer = client::DoPostJson(checkUrl, body);
  if (!answer.status.ok()) return;

  UpdateApp update;
  if (util::Status st = util::json::Decode(answer.body, &update); !st.ok()) {
    util::Console(st.message());
    return;
  }
  if (update.Custom.AttachSize.empty()) {
    util::Console("未返回附件信息字段AttachSize");
    return;
  }
  long long size = 0;
  if (!util::ParseInt64(update.Custom.AttachSize, &size)) {
    util::Console(fmt::format("parsing \"{}\": not a decimal integer",
                              util::EscapeControl(update.Custom.AttachSize)));
    return;
  }
  if (update.Status.Code != 1 || size <= 0 || update.Custom.Url.empty()) return;

  // DownFile succeeds only when the whole body is on disk, so a broken transfer never reaches the
  // unpacking step.
  std::string package = UpdatePackagePath();
  if (util::Status st = client::DownFile(update.Custom.Url, package); !st.ok()) {
    util::Console(st.message());
    return;
  }
  if (util::Status st = util::Unzip(package, util::meeting_client::AppDirectory()); !st.ok()) {
    LOG_ERROR("更新失败,{}", st.message());
    return;
  }
  LOG_INFO("更新成功");
}

}  // namespace business
