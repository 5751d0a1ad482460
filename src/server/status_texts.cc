/*
 * Turns the machine values of the status document into the text the page shows. One constant table
 * holds the translations, and a single lookup scans it from top to bottom for a row whose member
 * and value both fit. A value without a row passes through unchanged, so a newly recorded one
 * appears raw until a row is added.
 */
#include "server/status_texts.h"

#include "business/update.h"

namespace server {

namespace {

// One row per value a worker records in words of its own. A prefix row matches a value that
// starts with machine and shows the rest of it after shown.
struct ShownText {
  std::string_view member;
  std::string_view machine;
  std::string_view shown;
  // A prefix row also matches when nothing follows machine; it then shows only its own text.
  bool prefix = false;
};

// An exact row needs the whole value, so "updated" does not catch "updated to 2.1"; the scan goes
// on to the prefix row, which gives "已更新到 2.1".
constexpr ShownText kShownTexts[] = {
    {"config.outcome", "ok", "正常"},
    {"config.outcome", "missing", "未找到配置文件，使用默认值"},
    {"config.outcome", "error: ", "有误，出错的设置使用默认值：", true},
    {"listeners.name", "launch", "客户端启动"},
    {"listeners.name", "videobridge", "视频服务"},
    {"listeners.name", "webconsole", "配置页面"},
    {"listeners.state", "listening", "监听中"},
    {"listeners.state", "failed", "监听失败"},
    {"registration.outcome", "registered", "已注册"},
    {"registration.outcome", "the platform's answer does not parse (see the log)",
     "平台应答无法解析（详见日志）"},
    {"registration.outcome", "empty answer, HTTP ", "平台应答为空，HTTP ", true},
    {"broker.state", "off", "未启用"},
    {"broker.state", "dialing", "正在连接"},
    {"broker.state", "connected", "已连接"},
    {"broker.state", "reconnecting", "正在重连"},
    {"broker.state", "ended", "已停止"},
    {"broker.reason", "no broker host, user name or password", "未配置服务器地址、用户名或密码"},
    {"broker.reason", "the registration answer is unusable", "注册应答不可用"},
    {"maintenance.update.outcome", "up to date", "已是最新版本"},
    {"maintenance.update.outcome", "updated", "已更新"},
    {"maintenance.update.outcome", "updated to ", "已更新到 ", true},
    {"maintenance.update.outcome", "meeting client not installed", "会议客户端未安装"},
    {"maintenance.signature.outcome", business::kSignatureVerified, "签名有效"},
    {"maintenance.signature.outcome", business::kSignatureMissing, "更新包未签名"},
    {"maintenance.signature.outcome", business::kSignatureBad, "更新包签名无效"},
    {"maintenance.signature.outcome", business::kSignatureBadKey, "配置项updatekey无效"},
    {"maintenance.logupload.outcome", "uploaded", "已上传"},
    {"maintenance.logupload.outcome", "nothing requested", "平台未要求上传"},
};

}  // namespace

std::string StatusShownText(std::string_view member, std::string_view value) {
  for (const ShownText& t : kShownTexts) {
    if (t.member != member) continue;
    if (!t.prefix && value == t.machine) return std::string(t.shown);
    if (t.prefix && value.starts_with(t.machine)) {
      // The match guarantees that the value is long enough for substr. For "error: key x" the
      // machine text has 7 characters, which leaves "key x".
      return std::string(t.shown) + std::string(value.substr(t.machine.size()));
    }
  }
  return std::string(value);
}

}  // namespace server
