// Masking of secrets in texts that are logged.
//
//   LOG_INFO("registerdevice接口返回：{}", business::maskKeyValues(body, "rabbitmqpassword"));
//
// Every value whose key matches (letters compared without regard to case, as the JSON reader
// matches keys) becomes "******", at any depth; every other byte stays as received. The text need
// not be valid JSON: a truncated or broken answer is masked as far as it goes.
#pragma once

#include <string>
#include <string_view>

namespace business {

inline constexpr const char* kMasked = "******";

std::string maskKeyValues(std::string_view text, std::string_view key);

}  // namespace business
