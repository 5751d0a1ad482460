// The message relay: a local page posts a message to the web console's "/transfermsg", and the
// agent posts it to the platform's plug-in message endpoint tagged with this computer's MAC
// address, handing the platform's answer back to the page byte for byte.
//
//   router.POST("/transfermsg", server::transfermsgHandler);
//
// The base address and the time limit (milliseconds) are read from AppConfig() per request.
#pragma once

#include <string>

#include "server/router.h"

namespace server {

// Picks the endpoint path by whether TransferUrl already holds "/rest/", then relays.
void transfermsgHandler(Context& c);

// Posts the request body to TransferUrl + path + "?pcmac=" + MAC and writes the reply: the
// platform's body as "text/plain; charset=utf-8", or an ErrorResult envelope on failure.
void proxy(Context& c, const std::string& path);

}  // namespace server
