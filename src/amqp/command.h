// The queue commands: what one message on the computer's broker queue makes the agent do.
//
//   amqp::mqCmdHandle(R"({"status":"0"})");  // shuts the computer down
//
// "0" in "status" is the only command; every other well-formed body is ignored without a word.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace amqp {

// The JSON object carried in a message body.
struct MqBody {
  std::string Status;  // the command; "0" means shut down

  static void JsonFields(util::json::Fields<MqBody>& f) { f.Text("status", &MqBody::Status); }
};

// Acts on the raw body of one delivered message. The message was acknowledged on delivery, so a
// failure here is only reported: a body that does not parse is logged at error level, a failing
// shutdown command is a console line.
void mqCmdHandle(std::string_view msg);

}  // namespace amqp
