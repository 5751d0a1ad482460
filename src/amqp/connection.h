// A logged-in connection to the broker: a TCP connection to one of the addresses of its name, tried
// in a random order within a time limit each (util/dialer.h), then the AMQP 0-9-1 handshake.
//
//   util::StatusOr<amqp_connection_state_t> conn = amqp::Dial(cfg->RM);  // the caller owns *conn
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
// under the timer seam, never below 2 s), RPCs limited to kRpcTimeout. Gives a logged-in
// connection whose socket is non-blocking, which the caller destroys; or the failure: kInvalid
// (port out of range), kNotFound (the host name does not resolve), kRefused (connection or login
// refused), kTimeout, kIo.
util::StatusOr<amqp_connection_state_t> Dial(const config::RabbitMQ& rm);

}  // namespace amqp
