// The message relay: a local page posts a message to the web console's "/transfermsg", and the
// agent posts it to the platform's plug-in message endpoint tagged with this computer's MAC
// address, handing the platform's answer back to the page byte for byte.
//
//   router.POST("/transfermsg", server::transfermsgHandler);
//
// The base address and the time limit (milliseconds) are read from AppConfig() per request; a
// limit of 0 or less, or above 30 000, is used as 30 000, so no call to a silent platform is
// unbounded.
#pragma once

#include <string>

#include "http/router.h"

namespace server {

// Picks the endpoint path by whether TransferUrl already holds "/rest/", then relays.
void transfermsgHandler(http::Context& c);

// The answer when too many relays wait on the platform already: the failure envelope, at once.
void transfermsgBusy(http::Context& c);

// The time limit a relay's call gets for a configured transtimeout (milliseconds).
long long RelayTimeoutMs(long long configured);

// Logs one warning when the configured transtimeout is out of range (at the web console's start).
void WarnRelayTimeout();

// Posts the request body to TransferUrl + path + "?pcmac=" + MAC and writes the reply: the
// platform's body as "text/plain; charset=utf-8", or an ErrorResult envelope on failure.
void proxy(http::Context& c, const std::string& path);

}  // namespace server
