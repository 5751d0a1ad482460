#include "business/token.h"
#include "util/testing.h"

#include <gtest/gtest.h>

#include <chrono>

namespace business {
namespace {

class TokenTest : public ::testing::Test {
 protected:
  void TearDown() override { util::SetClockForTesting(nullptr); }
  void At(long long unix, long long millis = 0) {
    util::SetClockForTesting([=] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(unix) +
                                                   std::chrono::milliseconds(millis));
    });
  }
};

TEST(Base64URLSafe, KeepsPaddingAndReplacesTheTwoSymbols) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"\xfb\xff", "-_8="},
      {"\xff\xfe\xfd", "__79"},
      {"1700000300", "MTcwMDAwMDMwMA=="},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64URLSafe(c.in), c.out) << c.in;
}

TEST_F(TokenTest, KnownVectors) {
  // The token's last part is the clock plus 300 seconds: 1700000000 becomes 1700000300, and the
  // 999 milliseconds are dropped, not rounded up.
  At(1700000000, 999);
  // HMAC-SHA1 over the encoded time "MTcwMDAwMDMwMA==", checked against an independent
  // implementation.
  EXPECT_EQ(createToken("id-1", "secret"), "id-1@4YWfPzZLwm-Cm9YNr3Y-elMqWUY=@MTcwMDAwMDMwMA==");
  EXPECT_EQ(createToken("", ""), "@NBN4NSoMGgeHWKXfBmFcM_vW4-w=@MTcwMDAwMDMwMA==");
}

TEST_F(TokenTest, SameSecondSameTokenNextSecondNew) {
  At(1700000000, 1);
  std::string a = createToken("id", "k");
  At(1700000000, 998);
  EXPECT_EQ(createToken("id", "k"), a);
  At(1700000001);
  std::string b = createToken("id", "k");
  EXPECT_NE(b, a);
  EXPECT_EQ(b.substr(b.rfind('@') + 1), "MTcwMDAwMDMwMQ==");  // base64 of "1700000301"
}

}  // namespace
}  // namespace business
