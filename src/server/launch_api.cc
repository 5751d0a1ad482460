#include "server/launch_api.h"

#include <fmt/format.h>

#include <ctime>
#include <vector>

#include "business/app_info.h"
#include "business/mask.h"
#include "business/meeting_client.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "server/listener.h"
#include "server/requester.h"
#include "util/account.h"
#include "util/files.h"
#include "util/location.h"
#include "util/log.h"
#include "util/mac.h"
#include "util/mutex.h"
#include "util/path.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/text_file.h"
#include "util/url.h"

namespace server {

namespace {

constexpr const char* kJudgePage = "/pages/communication/judge_page/judge_monitor.html";
constexpr const char* kSupervisePage = "/pages/communication/supervise_page/supervise_monitor.html";
constexpr const char* kInvalidAddress = "平台地址无效";

// The platform address as last stored or read, and the lock that also keeps the two files
// updateurl.txt and clientuser.txt to one writer or reader at a time.
struct PlatformRecord {
  util::Mutex mu;
  std::string meetUpdateUrl GUARDED_BY(mu);
};
PlatformRecord& platform() {
  static PlatformRecord* record = new PlatformRecord;
  return *record;
}

// The last reply a route made, by the text it was made from: the same text always makes the same
// reply, and monitors and pages ask far more often than it changes (the time once a second, the
// version at an update). One per thread: the listeners' threads never wait for one another's.
class ReplyMemo {
 public:
  template <class Make>
  std::string Get(const std::string& from, Make make) {
    if (!made_ || from_ != from) {
      reply_ = make();
      from_ = from;
      made_ = true;
    }
    return reply_;
  }

 private:
  bool made_ = false;
  std::string from_;
  std::string reply_;
};

// A body that could not be read into its record: the reply goes out before the envelope is
// formed, so it is labelled as plain text.
void rejectBody(http::Context& c, const BGJsonResult& result) {
  c.Data(400, "text/plain; charset=utf-8", util::json::Dump(result));
}

void openClient(http::Context& c, const char* pagePath, bool supervisor) {
  PWClient p;
  util::Status st = c.BindJSON(&p);
  if (!st.ok()) {
    rejectBody(c, supervisor ? SuccessResult({{"err", st.message()}}) : ErrorResult(st.message()));
    return;
  }
  LOG_INFO("视频会议参数:{} {} {} {}", util::LogValue(p.ServerIP), util::LogValue(p.RoomID),
           util::LogValue(p.UserName), business::kMasked);
  // The address becomes the client's first argument and, through updateurl.txt, the place updates
  // come from: anything but a web address (an option such as "--renderer-cmd-prefix=...", a
  // file:// address) is neither kept nor handed to the client.
  if (!util::ParseWebAddress(p.ServerIP)) {
    c.JSON(200, ErrorResult(kInvalidAddress));
    return;
  }
  // Whoever cannot be named gets nothing started and nothing kept for the update cycle.
  if (!RequesterOf(c).ok()) {
    c.JSON(200, ErrorResult(kUnknownRequester));
    return;
  }
  StorePlatformAddress(p.ServerIP);

  bool found = false;
  std::string url = internal::PageAddress(pagePath, p, p.PassWord, &found);
  if (!found) LOG_ERROR("传入的地址参数中未包含clienttype");
  std::string logged = internal::PageAddress(pagePath, p, business::kMasked, &found);
  startMeetClient(url, logged, c, SuccessResult());
}

// A JSON array of strings, as the video player's arguments.
util::Status bindStringList(const http::Context& c, std::vector<std::string>* out) {
  if (c.BodyIsBlank()) return util::Status::Error("EOF");
  return util::json::DecodeStrings(c.Body(), out);
}

}  // namespace

namespace internal {

std::string PageAddress(const std::string& pagePath, const PWClient& p, const std::string& password,
                        bool* clientTypeFound) {
  auto fill = [&](const std::string& base, const std::string& platform) {
    return fmt::format("{}{}?userguid={}&password={}&roomid={}&platform={}", base, pagePath,
                       p.UserName, password, p.RoomID, platform);
  };
  const std::string& address = p.ServerIP;
  if (address.find('?') == std::string::npos) {
    *clientTypeFound = false;
    return fill(address, "");
  }
  std::vector<std::string> pieces = util::SplitAll(address, '?');
  const std::string& query = pieces[1];
  if (query.find('=') == std::string::npos) {
    *clientTypeFound = false;
    return address;
  }
  *clientTypeFound = true;
  return fill(pieces[0], util::SplitAll(query, '=')[1]);
}

}  // namespace internal

std::string UpdateUrlFile() { return util::JoinPath(util::GetExeUpPath(), "updateurl.txt"); }

std::string ClientUserFile() { return util::JoinPath(util::GetExeUpPath(), "clientuser.txt"); }

void StorePlatformAddress(const std::string& address) {
  util::MutexLock lock(&platform().mu);
  platform().meetUpdateUrl = address;
  util::WriteTxt(UpdateUrlFile(), address);
}

std::string ReloadPlatformAddress() {
  util::MutexLock lock(&platform().mu);
  platform().meetUpdateUrl = util::ReadTxt(UpdateUrlFile());
  return platform().meetUpdateUrl;
}

std::string CurrentPlatformAddress() {
  util::MutexLock lock(&platform().mu);
  return platform().meetUpdateUrl;
}

void StoreClientUser(const std::string& account) {
  util::MutexLock lock(&platform().mu);
  util::WriteTxt(ClientUserFile(), account);
}

std::string ReloadClientUser() {
  util::MutexLock lock(&platform().mu);
  if (!util::FilesIsExist(ClientUserFile())) return "";
  std::string name = util::ReadTxt(ClientUserFile());
  return util::IsPlainAccountName(name) ? name : "";
}

void indexHandler(http::Context& c) {
  LOG_INFO("{} {}", util::LogValue(c.Method()), util::LogValue(c.RequestURI()));
  thread_local ReplyMemo memo;
  std::string now = util::FormatDateTime(util::Now());
  c.JSONText(200, memo.Get(now, [&] { return util::json::Dump(SuccessResult({{"now", now}})); }));
}

void pcmacHandler(http::Context& c) {
  LOG_INFO("{} {}", util::LogValue(c.Method()), util::LogValue(c.RequestURI()));
  std::string mac = util::GetMacAddress();
  if (mac.empty()) {
    c.JSON(200, ErrorResult("未获取到物理地址"));
    return;
  }
  c.JSON(200, SuccessResult({{"mac", mac}}));
}

void OpenNewClient(http::Context& c) { openClient(c, kJudgePage, false); }

void OpenJGClient(http::Context& c) { openClient(c, kSupervisePage, true); }

void startMeetClient(const std::string& serverurl, const std::string& loggedUrl, http::Context& c,
                     const BGJsonResult& result) {
  LOG_INFO("视频会议mainpage:{}", util::LogValue(loggedUrl));
  bool onLinux = util::IsLinux();
  if (!util::FilesIsExist(business::meeting_client::ClientProgramFor(!onLinux))) {
    c.JSON(200, ErrorResult(onLinux ? "客户端未安装" : "视频会议客户端未安装"));
    return;
  }
  util::StatusOr<std::string> user = StartForRequester(
      c, Program::kMeetingClient, util::meeting_client::ClientArguments(serverurl));
  // The client's logs go where its user keeps them: that user is remembered for the maintenance
  // cycle. A client of root's clears the name, so the agent's own directory counts again.
  if (user.ok()) StoreClientUser(*user);
  if (!onLinux) {
    c.JSON(200, result);
    return;
  }
  if (!user.ok()) {
    // No reply: the request ends with 200 and an empty body.
    util::Console(user.status().message());
    return;
  }
  util::Console("Waiting for command to finish...");
  // Unmute the default output at 80 percent; the client is useless in a silent room. As the
  // user, pactl reaches the sound server of the user's own session.
  for (const auto& setting : util::meeting_client::kAudioSettings) {
    (void)StartForRequester(c, Program::kAudioSettings, {setting.begin(), setting.end()});
  }
  c.JSON(200, result);
}

void GetMeetVer(http::Context& c) {
  util::StatusOr<std::string> version = business::meeting_client::InstalledVersion();
  if (!version.ok()) {
    switch (version.status().code()) {
      case util::Code::kNotFound:
        c.JSON(200, ErrorResult("客户端未安装"));
        return;
      case util::Code::kIo:
        return;  // no reply: the request ends with 200 and an empty body
      default:
        LOG_ERROR("Error unmarshalling JSON: {}", util::LogValue(version.status().message()));
        c.JSON(200, ErrorResult(version.status().message()));
        return;
    }
  }
  thread_local ReplyMemo memo;
  c.JSONText(200, memo.Get(*version, [&] {
    return util::json::Dump(SuccessResult({{"version", *version}}));
  }));
}

void EnterEnvironment(http::Context& c) {
  util::Console(util::LogValue(c.ContentType()));
  // Every content type is read as JSON: the pages send a JSON array of strings, and no other
  // reader gives a list of arguments.
  std::vector<std::string> args;
  util::Status st = bindStringList(c, &args);
  if (!st.ok()) {
    rejectBody(c, SuccessResult({{"err", st.message()}}));
    return;
  }
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += " ";
    joined += args[i];
  }
  // Formatted rather than "[" + temporary: that inserts at the front of the temporary, and GCC 12
  // at -O3 cannot bound the moved length there (a -Wrestrict warning for a copy that never runs).
  util::Console(fmt::format("[{}]", util::LogValue(joined)));
  if (!RequesterOf(c).ok()) {
    c.JSON(200, SuccessResult({{"err", kUnknownRequester}}));
    return;
  }
  (void)StartForRequester(c, Program::kVideoPlayer, args);
  c.JSON(200, SuccessResult());
}

void RegisterLaunchRoutes(http::Router& r) {
  r.POST("/OpenNewClient", OpenNewClient, http::kMayWait, http::kCommandBody);
  r.POST("/OpenPWClient", OpenNewClient, http::kMayWait, http::kCommandBody);
  r.POST("/OpenJGClient", OpenJGClient, http::kMayWait, http::kCommandBody);
  r.POST("/OpenJGNewClient", OpenJGClient, http::kMayWait, http::kCommandBody);
  r.POST("/getVersion", GetMeetVer, http::kNoWait, http::kCommandBody);
}

util::Status SetUpLaunchApi(http::Router& r) {
  r.GET("/test", indexHandler);
  RegisterLaunchRoutes(r);
  return util::Status::OK();
}

std::unique_ptr<http::Router> NewHttpServerRouter() {
  std::unique_ptr<http::Router> r = NewListenerRouter();
  (void)SetUpLaunchApi(*r);
  return r;
}

void StartHttpServer() {
  StartListener({"launch", &config::Config::ServerPort, SetUpLaunchApi,
                 "启动 HTTP Server suc,端口：", "启动 HTTP Server 失败 -> "});
}

}  // namespace server
