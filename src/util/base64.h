// Standard base64 (RFC 4648 section 4: A-Z a-z 0-9 + /, "=" padding), both ways. The decoder is
// strict, so each byte string has one spelling only: the update key and signatures, and the
// administrator's Basic credentials, are read with it.
//
//   std::string text = util::EncodeBase64("abc");        // "YWJj"
//   std::string bytes;
//   bool ok = util::DecodeBase64("YQ==", &bytes);        // true, "a"
#pragma once

#include <string>
#include <string_view>

namespace util {

// Padded to a multiple of four, no line breaks.
std::string EncodeBase64(std::string_view bytes);

// Strict standard base64: the alphabet A-Z a-z 0-9 + /, "=" padding to a multiple of four, no
// white space. False (and out untouched) for anything else.
bool DecodeBase64(std::string_view text, std::string* out);

}  // namespace util
