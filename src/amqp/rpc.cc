#include "amqp/rpc.h"

#include <fmt/format.h>

namespace amqp {

std::string BytesText(amqp_bytes_t b) {
  return std::string(static_cast<const char*>(b.bytes), b.len);
}

amqp_bytes_t TextBytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string ReplyText(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("server connection error {}, message: {}", m->reply_code,
                           BytesText(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("server channel error {}, message: {}", m->reply_code,
                           BytesText(m->reply_text));
      }
      return fmt::format("unexpected server method 0x{:08x}", r.reply.id);
  }
  return "unknown RPC reply";
}

util::Status ReplyStatus(const amqp_rpc_reply_t& r) {
  util::Code code = util::Code::kIo;
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return util::Status::OK();
    case AMQP_RESPONSE_NONE:
      break;
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      if (r.library_error == AMQP_STATUS_TIMEOUT ||
          r.library_error == AMQP_STATUS_HEARTBEAT_TIMEOUT) {
        code = util::Code::kTimeout;
      }
      break;
    case AMQP_RESPONSE_SERVER_EXCEPTION: {
      uint16_t reply = 0;
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        reply = static_cast<amqp_connection_close_t*>(r.reply.decoded)->reply_code;
      } else if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        reply = static_cast<amqp_channel_close_t*>(r.reply.decoded)->reply_code;
      }
      code = reply == AMQP_NOT_FOUND             ? util::Code::kNotFound
             : reply == AMQP_PRECONDITION_FAILED ? util::Code::kInvalid
                                                 : util::Code::kRefused;
      break;
    }
  }
  return util::Status::Error(code, ReplyText(r));
}

}  // namespace amqp
