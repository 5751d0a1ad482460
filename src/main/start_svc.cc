#include "main/start_svc.h"

#include <memory>

#include "main/usage.h"
#include "runer/program.h"
#include "util/log.h"
#include "util/seams.h"

namespace main_pkg {

std::string svcName;

ServiceConfig ServiceRecord() {
  ServiceConfig cfg;
  cfg.Name = svcName;
  cfg.DisplayName = "Oriqsteward";
  cfg.Description = "Oriqsteward";
  if (util::IsLinux()) cfg.Dependencies = {"After=network.target"};
  return cfg;
}

void StartSvc(const std::vector<std::string>& args) {
  ServiceConfig record = ServiceRecord();
  auto program = std::make_shared<runer::Program>();
  ServiceCallbacks callbacks;
  callbacks.Start = [program](Service& s) { return program->Start(s.String()); };
  callbacks.Stop = [program](Service& s) -> util::Status { program->Stop(s.String()); };
  std::unique_ptr<Service> svc;
  util::Status st = NewService(std::move(callbacks), std::move(record), &svc);
  if (!st.ok()) LOG_FATAL("创建service异常 -> {}", st.message());

  if (args.empty()) {
    st = svc->Run();
    if (!st.ok()) LOG_FATAL("启动service异常 -> {}", st.message());
    return;
  }

  // A control action may wait on systemctl; Ctrl-C should be able to break that off.
  UnblockStopSignals();
  const std::string& word = args[0];
  if (word == "uninstall") {
    // A service that cannot be stopped (not running, no working systemctl) is removed anyway.
    if (util::Status stopped = svc->Stop(); !stopped.ok()) {
      util::PlainLog(fmt::format("could not stop {}: {}; uninstalling anyway", svc->String(),
                                 stopped.message()));
    }
    st = svc->Uninstall();
    if (!st.ok()) util::PlainFatal(st.message());
    util::Console("卸载成功");
    return;
  }
  st = Control(*svc, word);
  if (!st.ok()) {
    ORIQ_LOG(util::kFatal, "控制service异常 -> {}", st.message());
    // A mistyped word gets a pointer to the words there are, after the fatal line.
    if (!IsKnownWord(word)) util::WriteStderr(UnknownWordHint());
    util::ExitProcess(1);
  }
  LOG_INFO("{} -> {} success", word, svc->String());
}

}  // namespace main_pkg
