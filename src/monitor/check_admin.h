// The one credential check behind the monitor's requests that carry credentials (an administrator
// check, a save): the credentials' bounds, the monitor's own turns (util/login_turns.h, over the
// names it is asked about), PAM, and the administrators' group of the monitor's own read of
// config.json. Nothing the worker judged counts. Blocks: call it on a request thread.
//
//   util::StatusOr<monitor::AdminVerdict> v = monitor::CheckCredentials(user, password);
//   if (v.ok() && v->outcome == util::AdminCheck::kAdmin) ...
#pragma once

#include <string>

#include "monitor/pam_auth.h"
#include "util/error.h"

namespace monitor {

// The verdict, or kRefused when too many checks wait their turn already (nothing was checked).
util::StatusOr<AdminVerdict> CheckCredentials(const std::string& user, const std::string& password);

}  // namespace monitor
