// The Windows power-off, as the monitor runs it for the broker's shutdown command on a Windows
// host.
//
//   if (util::IsWindows()) (void)util::ExecWinPowerOff();
#pragma once

#include "util/error.h"

namespace util {

// Runs "shutdown /s /f /t 0" found through PATH and waits for it. A failure is logged at error
// level as "Error shutdown:<error>" and returned.
Status ExecWinPowerOff();

}  // namespace util
