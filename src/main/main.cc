#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_loader.h"
#include "main/instance_lock.h"
#include "main/service.h"
#include "main/start_svc.h"
#include "main/status_cmd.h"
#include "main/usage.h"
#include "util/location.h"
#include "util/log.h"

int main(int argc, char** argv) {
  main_pkg::svcName = "oriqsteward";
  // A look at the running agent, not a start of it: nothing is logged and no file is written.
  if (argc > 1 && std::string_view(argv[1]) == "status") return main_pkg::StatusCommand();
  // Questions about the program itself, answered before anything is set up or written.
  if (argc > 1 && main_pkg::IsHelpWord(argv[1])) {
    util::ConsoleRaw(main_pkg::UsageText());
    return 0;
  }
  if (argc > 1 && main_pkg::IsVersionWord(argv[1])) {
    util::ConsoleRaw(main_pkg::VersionText());
    return 0;
  }
  // One service per installation root. A second copy leaves before the logger opens the running
  // one's daily file, and before any listener competes for its ports.
  main_pkg::InstanceLock lock;
  if (argc <= 1) {
    lock = main_pkg::LockInstance();
    if (lock.outcome == main_pkg::LockOutcome::kRunning) {
      util::PlainFatal(main_pkg::AlreadyRunningText(lock));
    }
  }
  // Before any thread exists, so every thread inherits the block and only the service layer's
  // sigwait takes SIGTERM and SIGINT.
  main_pkg::BlockStopSignals();
  util::LogInit();
  LOG_INFO("<********** 程序启动,加载配置! **********>");
  LOG_INFO("日志路径：{}", util::GetLocation().GetLogDirectory());
  // A root the agent cannot write to should not keep the meetings from starting: run unguarded.
  if (!lock.error.empty())
    LOG_WARNING("无法锁定实例锁文件，不检查是否已有实例在运行：{}", lock.error);
  config::LoadConfig();
  main_pkg::StartSvc(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  LOG_INFO("<********** 程序退出! **********>");
  return 0;
}
