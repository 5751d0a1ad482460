#include "main/start_svc.h"

#include <csignal>

#include "config/config.h"
#include "runer/program.h"
#include "util/location.h"
#include "util/log.h"

namespace main_pkg {

int Main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  util::LogInit();
  LOG_INFO("<********** 程序启动,加载配置! **********>");
  LOG_INFO("日志路径：{}", util::GetLocation().GetLogDirectory());
  config::LoadConfig();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  runer::Program program;
  (void)program.Start("Oriqsteward");
  int sig = 0;
  sigwait(&set, &sig);
  program.Stop("Oriqsteward");
}

}  // namespace main_pkg
