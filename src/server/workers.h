// The three listener workers of the agent and the maintenance cycle.
#pragma once

namespace server {

// Starts the client-launch listener on a worker of its own, then runs the maintenance cycle for ever.
// A platform address whose host is not trusted (config/trusted_hosts.h) reaches neither the log
// upload nor the client update; each pass logs the refused host once.
void StartUpServer();
// The video-bridge listener; returns when listening fails.
void StartYQServer();
// The web console listener; returns when its set-up or listening fails.
void StartWeb();

}  // namespace server
