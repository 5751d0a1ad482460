#include "util/power_off.h"
#include "monitor/handlers.h"
#include "util/process.h"
#include "util/seams.h"

namespace monitor {

// The host's own power-off: the worker may ask for it and nothing more, so no argument of its
// reaches the command.
void HandlePowerOff(const WorkerIdentity&, const PowerOff&, Reply* reply) {
  util::Status st;
  if (util::IsLinux()) {
    st = util::RunAndWait("sudo", {"shutdown", "-h", "now"});
  } else if (util::IsWindows()) {
    st = util::ExecWinPowerOff();
  } else {
    st = util::Status::Error(util::Code::kRefused, "no power-off on " + util::OsName());
  }
  reply->code = st.ok() ? util::Code::kOk : st.code();
  reply->message = st.message();
}

}  // namespace monitor
