#include "util/power_off.h"

#include "util/error.h"
#include "util/log.h"
#include "util/process.h"

namespace util {

Status ExecWinPowerOff() {
  Status st = RunAndWait("shutdown", {"/s", "/f", "/t", "0"});
  if (!st.ok()) LOG_ERROR("Error shutdown:{}", st.message());
  return st;
}

}  // namespace util
