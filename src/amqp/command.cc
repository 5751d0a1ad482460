#include "amqp/command.h"

#include "util/files.h"
#include "util/log.h"
#include "util/power_off.h"
#include "util/process.h"
#include "util/seams.h"

namespace amqp {

namespace {

constexpr const char* kShutdownCommand = "0";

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
    util::Status run = util::RunAndWait("sudo", {"shutdown", "-h", "now"});
    if (!run.ok()) {
      util::Console("Error executing shutdown:", run.message());
    } else {
      util::Console("Shutdown command executed.");
    }
  } else if (util::IsWindows()) {
    LOG_INFO("准备关机");
    (void)util::ExecWinPowerOff();
  }
}

}  // namespace amqp
