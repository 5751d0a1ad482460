// The platform's registration answer, read as the broker bootstrap reads it
// (business/bootstrap.cc): strict binding onto RegisterResponse, then the broker port from its
// decimal text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "business/register_response.h"
#include "support.h"
#include "util/json.h"
#include "util/strings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::IsolateAgent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  business::RegisterResponse resp;
  util::Status st = util::json::Decode(fuzzsupport::AsText(data, size), &resp);
  if (!st.ok()) return 0;
  const std::string& text = resp.Custom.RabbitMQPC.RabbitPort;
  long long port = 0;
  if (util::ParseInt64(text, &port)) {
    // Only an optional sign and digits parse, and the value prints back as the same number.
    if (text.empty()) fuzzsupport::Fail("empty port text parsed");
    std::string digits = text;
    if (digits[0] == '+' || digits[0] == '-') digits.erase(0, 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
      fuzzsupport::Fail("port text with other characters parsed", text);
    }
    long long clamped = util::ParseInt64Clamped(text);
    if (clamped != port) fuzzsupport::Fail("ParseInt64Clamped differs from ParseInt64", text);
  }
  return 0;
}
