// Conversions between rabbitmq-c's byte and reply types and ours, shared by the broker login
// (connection.h) and the session.
//
//   amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
//   util::Status st = amqp::ReplyStatus(r);
//   if (!st.ok()) LOG_ERROR("{}", st.message());
#pragma once

#include <amqp.h>

#include <chrono>
#include <string>

#include "util/error.h"

namespace amqp {

// RPCs (login, channel open, declare, consume, close) must not hang for ever on a broker gone
// silent; a delivery's frames must follow each other within it too.
inline constexpr std::chrono::seconds kRpcTimeout{30};

std::string BytesText(amqp_bytes_t b);
// A view of s for rabbitmq-c; valid while s is.
amqp_bytes_t TextBytes(const std::string& s);
// The error text of a failed RPC reply (empty for a normal one).
std::string ReplyText(const amqp_rpc_reply_t& r);
// The reply as a Status with ReplyText as its message: the broker's refusals are kRefused (403
// access refused and other closes), kNotFound (404) or kInvalid (406 precondition failed); a
// time-out of the library is kTimeout and its other errors kIo.
util::Status ReplyStatus(const amqp_rpc_reply_t& r);

}  // namespace amqp
