#include "status/outcomes.h"

#include <optional>

namespace status {

namespace {

// One row per value recorded in words of the agent's own; the rows of an outcome's kind give its
// machine text too. A prefix row matches a value that starts with machine and shows the rest of it
// after shown.
struct Row {
  std::string_view member;
  std::string_view machine;
  std::string_view shown;
  bool prefix = false;
  std::optional<Kind> kind = std::nullopt;
};

constexpr Row kRows[] = {
    {"config.outcome", "ok", "正常"},
    {"config.outcome", "missing", "未找到配置文件，使用默认值"},
    {"config.outcome", "error: ", "有误，出错的设置使用默认值：", true},
    {"listeners.name", "launch", "客户端启动"},
    {"listeners.name", "videobridge", "视频服务"},
    {"listeners.name", "webconsole", "配置页面"},
    {"listeners.state", "listening", "监听中"},
    {"listeners.state", "failed", "监听失败"},
    {"registration.outcome", "registered", "已注册", false, Kind::kRegistered},
    {"registration.outcome", "the platform's answer does not parse (see the log)",
     "平台应答无法解析（详见日志）", false, Kind::kRegistrationUnparsable},
    {"registration.outcome", "empty answer, HTTP ", "平台应答为空，HTTP ", true,
     Kind::kRegistrationEmptyAnswer},
    {"broker.state", "off", "未启用"},
    {"broker.state", "dialing", "正在连接"},
    {"broker.state", "connected", "已连接"},
    {"broker.state", "reconnecting", "正在重连"},
    {"broker.state", "ended", "已停止"},
    {"broker.reason", "no broker host, user name or password", "未配置服务器地址、用户名或密码",
     false, Kind::kBrokerNotConfigured},
    {"broker.reason", "the registration answer is unusable", "注册应答不可用", false,
     Kind::kBrokerAnswerUnusable},
    {"maintenance.update.outcome", "up to date", "已是最新版本", false, Kind::kUpToDate},
    {"maintenance.update.outcome", "updated", "已更新", false, Kind::kUpdated},
    {"maintenance.update.outcome", "updated to ", "已更新到 ", true, Kind::kUpdatedTo},
    {"maintenance.update.outcome", "meeting client not installed", "会议客户端未安装", false,
     Kind::kClientNotInstalled},
    // The waiting texts have no Chinese of their own yet: the page shows them as recorded.
    {"maintenance.update.outcome", "staged, waiting for the meeting client to close",
     "staged, waiting for the meeting client to close", false, Kind::kStagedWaiting},
    {"maintenance.update.outcome", "waiting for the meeting client to close",
     "waiting for the meeting client to close", false, Kind::kUnpackWaiting},
    {"maintenance.signature.outcome", "verified", "签名有效", false, Kind::kSignatureVerified},
    {"maintenance.signature.outcome", "unsigned", "更新包未签名", false, Kind::kSignatureMissing},
    {"maintenance.signature.outcome", "bad signature", "更新包签名无效", false,
     Kind::kSignatureBad},
    {"maintenance.signature.outcome", "bad key", "配置项updatekey无效", false,
     Kind::kSignatureBadKey},
    {"maintenance.logupload.outcome", "uploaded", "已上传", false, Kind::kUploaded},
    {"maintenance.logupload.outcome", "nothing requested", "平台未要求上传", false,
     Kind::kNothingRequested},
};

}  // namespace

std::string OutcomeText(const Outcome& outcome) {
  for (const Row& r : kRows) {
    if (r.kind == outcome.kind) return std::string(r.machine) + outcome.detail;
  }
  return outcome.detail;  // kFailed
}

std::string ShownText(std::string_view member, std::string_view value) {
  for (const Row& t : kRows) {
    if (t.member != member) continue;
    if (!t.prefix && value == t.machine) return std::string(t.shown);
    if (t.prefix && value.starts_with(t.machine)) {
      return std::string(t.shown) + std::string(value.substr(t.machine.size()));
    }
  }
  return std::string(value);
}

}  // namespace status
