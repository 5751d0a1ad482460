// Conversions between rabbitmq-c's byte and reply types and ours, shared by the dialer and the
// session.
//
//   amqp_rpc_reply_t r = amqp_get_rpc_reply(conn);
//   if (r.reply_type != AMQP_RESPONSE_NORMAL) LOG_ERROR("{}", amqp::ReplyText(r));
#pragma once

#include <amqp.h>

#include <chrono>
#include <string>

namespace amqp {

// RPCs (login, channel open, declare, consume, close) must not hang for ever on a broker gone
// silent; a delivery's frames must follow each other within it too.
inline constexpr std::chrono::seconds kRpcTimeout{30};

std::string BytesText(amqp_bytes_t b);
// A view of s for rabbitmq-c; valid while s is.
amqp_bytes_t TextBytes(const std::string& s);
// The error text of a failed RPC reply (empty for a normal one).
std::string ReplyText(const amqp_rpc_reply_t& r);

}  // namespace amqp
