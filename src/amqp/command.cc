#include "amqp/command.h"

#include <unistd.h>

#include "monitor/handlers.h"
#include "util/files.h"
#include "util/log.h"
#include "util/monitor_link.h"
#include "util/seams.h"

namespace amqp {

namespace {

constexpr const char* kShutdownCommand = "0";

// The host's power-off, which only the monitor may run; a process without one runs it itself.
// *unanswered: the channel failed, so nothing was run or logged.
util::Status powerOff(bool* unanswered) {
  util::monitor_link::Reply reply;
  *unanswered = false;
  if (util::monitor_link::Connected()) {
    util::Status st = util::monitor_link::Call({util::monitor_link::Verb::kPowerOff, {}}, &reply);
    *unanswered = !st.ok();
    if (!st.ok()) return st;
  } else {
    monitor::HandlePowerOff({::getpid(), ::getuid(), ::getgid(), false}, {}, &reply);
  }
  if (reply.code != util::Code::kOk) return util::Status::Error(reply.code, reply.message);
  return util::Status::OK();
}

}  // namespace

void mqCmdHandle(std::string_view msg) {
  MqBody body;
  util::Status st = util::json::Decode(msg, &body);
  if (!st.ok()) {
    // The parser's text names the message's keys.
    LOG_ERROR("{}", util::LogValue(st.message()));
    return;
  }
  if (body.Status != kShutdownCommand) return;

  LOG_INFO("收到关机指令");
  if (util::IsLinux()) {
    bool unanswered = false;
    util::Status run = powerOff(&unanswered);
    if (!run.ok()) {
      util::Console("Error executing shutdown:", run.message());
    } else {
      util::Console("Shutdown command executed.");
    }
  } else if (util::IsWindows()) {
    LOG_INFO("准备关机");
    // The monitor logs the command's own failure ("Error shutdown:..."); only a channel that
    // failed is the worker's to say.
    bool unanswered = false;
    if (util::Status run = powerOff(&unanswered); unanswered) {
      LOG_ERROR("Error shutdown:{}", run.message());
    }
  }
}

}  // namespace amqp
