// A message body from the computer's broker queue, through the real handler amqp::mqCmdHandle.
// The host system is reported as neither Linux nor Windows (fuzzsupport::IsolateAgent), so even
// the shutdown command runs nothing: the reader is what is exercised, never the power-off.
#include <cstddef>
#include <cstdint>

#include "amqp/command.h"
#include "support.h"
#include "util/json.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::IsolateAgent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzsupport::AsText(data, size);
  amqp::mqCmdHandle(text);
  amqp::MqBody body;
  (void)util::json::Decode(text, &body);
  return 0;
}
