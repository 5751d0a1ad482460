#include <cstdlib>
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
#include "monitor/install_update.h"
#include "monitor/sandbox.h"
#include "monitor/supervisor.h"
#include "monitor/worker_process.h"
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
  // The worker: started by the monitor below with its end of the channel, it gives up what it may
  // not keep before it reads anything, then runs the service as the single process used to.
  if (argc <= 1) {
    if (const char* fd = std::getenv(monitor::kWorkerFdVariable)) {
      main_pkg::BlockStopSignals();
      monitor::EnterWorker(fd);
      util::LogInit();
      LOG_INFO("<********** 程序启动,加载配置! **********>");
      LOG_INFO("日志路径：{}", util::GetLocation().GetLogDirectory());
      config::LoadConfig();
      main_pkg::StartSvc({});
      return 0;
    }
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
  // sigwait (or the monitor's signalfd) takes SIGTERM and SIGINT.
  main_pkg::BlockStopSignals();
  util::LogInit();
  if (argc <= 1) {
    // The service run is the monitor: it holds the lock and keeps a worker running; the worker
    // writes the banners. Like the single process it replaces, it ends with status 0 after a stop
    // signal and no exit banner.
    if (!lock.error.empty())
      LOG_WARNING("无法锁定实例锁文件，不检查是否已有实例在运行：{}", lock.error);
    // An update a kill interrupted is undone before any worker can look at the client.
    monitor::RemoveLeftoverClientStaging();
    monitor::Supervise();
    util::ExitProcess(0);
  }
  LOG_INFO("<********** 程序启动,加载配置! **********>");
  LOG_INFO("日志路径：{}", util::GetLocation().GetLogDirectory());
  config::LoadConfig();
  main_pkg::StartSvc(std::vector<std::string>(argv + 1, argv + argc));
  LOG_INFO("<********** 程序退出! **********>");
  return 0;
}
