// Standard base64 both ways: the encoder against RFC 4648's vectors, the decoder's strictness.
#include "util/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace util {
namespace {

TEST(EncodeBase64Test, TheVectorsOfTheStandard) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeBase64(c.bytes), c.text) << c.text;
}

TEST(EncodeBase64Test, EveryByteStringDecodesBackToItself) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t n = 0; n <= bytes.size(); n += 37) {
    std::string decoded;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(bytes.substr(0, n)), &decoded)) << n;
    EXPECT_EQ(decoded, bytes.substr(0, n));
  }
}

TEST(DecodeBase64Test, AcceptsOnlyPaddedStandardBase64) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},        {"YQ==", true, "a"},        {"YWI=", true, "ab"},
      {"YWJj", true, "abc"}, {"+/8=", true, "\xfb\xff"}, {"YQ", false, ""},  // padding missing
      {"YQ=", false, ""},     // not a multiple of four
      {"Y===", false, ""},    // more padding than a group allows
      {"YR==", false, ""},    // bits past the last byte set: a second spelling of "a"
      {"YW=j", false, ""},    // padding in the middle
      {"-_8=", false, ""},    // URL-safe alphabet
      {"YWJj\n", false, ""},  // white space
      {"YW Jj", false, ""},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    EXPECT_EQ(DecodeBase64(c.text, &out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.bytes : "untouched") << c.text;
  }
}

}  // namespace
}  // namespace util
