// The status page of the web console and its JSON twin: one look that says what the agent is
// doing and what last went wrong, for the room's IT staff and for `oriqsteward status`.
//
//   router.GET("/status", server::ShowStatus);       // HTML, refreshes itself every 5 s
//   router.GET("/status.json", server::StatusJSON);  // the same facts as one JSON object
//
// The page shows the recorded values in Chinese (status/outcomes.h); the JSON keeps them as
// recorded.
//
// Both answer only where the settings pages answer (server::guard::RefuseConsole), but ask for
// no credentials. Neither carries a secret, not even masked: the facts come from the status
// record (status/agent_state.h), which never holds one, plus a few read from the configuration
// and the meeting client's files.
#pragma once

#include "http/router.h"
#include "util/json.h"

namespace server {

void ShowStatus(http::Context& c);
void StatusJSON(http::Context& c);

// Members agent, listeners, registration, broker, report, maintenance and client.
util::json::Json StatusDocument();

}  // namespace server
