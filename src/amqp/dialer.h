// Dialing the broker: a TCP connection within a time limit, then the AMQP 0-9-1 handshake.
//
//   amqp_connection_state_t conn = nullptr;
//   util::Status st = amqp::Dial(cfg->RM, &conn);  // on success the caller owns conn
//   LOG_INFO("{}", amqp::ConnectionAddress(cfg->RM, "******"));
#pragma once

#include <amqp.h>

#include <string>
#include <string_view>

#include "config/config.h"
#include "util/error.h"

namespace amqp {

// "amqp://user:password@host:port/", the texts inserted unchanged; only ever logged with the
// password masked, so the password to show is given.
std::string ConnectionAddress(const config::RabbitMQ& rm, std::string_view password);

// Connects to rm's broker: PLAIN authentication, virtual host "/", a 10-second heartbeat (shorter
// under the timer seam, never below 2 s), RPCs limited to kRpcTimeout. On success *out is a
// logged-in connection whose socket is non-blocking; the caller destroys it.
[[nodiscard]] util::Status Dial(const config::RabbitMQ& rm, amqp_connection_state_t* out);

}  // namespace amqp
