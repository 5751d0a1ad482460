// The maintenance cycle: the worker that starts the client-launch listener and then, every 300
// seconds, reports the computer's status, uploads the client logs the platform asks for and
// updates the meeting client.
//
//   std::thread(server::StartUpServer).detach();  // never returns
#pragma once

namespace server {

// Starts the client-launch listener on a worker of its own, then runs the maintenance cycle for
// ever. A platform address whose host is not trusted (config/trusted_hosts.h) reaches neither the
// log upload nor the client update, and while no trusted host is configured no address does;
// each pass logs the refusal once.
void StartUpServer();

}  // namespace server
