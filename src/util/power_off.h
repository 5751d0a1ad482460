// The Windows power-off, as the broker's shutdown command runs it on a Windows host.
//
//   if (util::IsWindows()) util::ExecWinPowerOff();
#pragma once

namespace util {

// Runs "shutdown /s /f /t 0" found through PATH and waits for it. A failure is logged at error
// level as "Error shutdown:<error>".
void ExecWinPowerOff();

}  // namespace util
