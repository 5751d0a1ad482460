/*
 * Checks how an HTTP Basic Authorization header is turned into a user name and password. A single
 * table pairs each header with either the expected credentials or a refusal, and one loop runs
 * them all through the parser. Most valid headers come from a shared helper, while malformed ones
 * are spelled out or cut from its output.
 */
#include "server/admin_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "support/admin_account.h"

namespace server {
namespace {

using testsupport::BasicAuthorization;

TEST(ParseBasicAuthorizationTest, TakesOnlyWellFormedCredentialsWithinTheirLimits) {
  // substr(6) removes "Basic " so that another scheme or spacing can be put in front. Length
  // limits are tried at the exact maximum and one byte beyond. "YTpi" is "a:b" in full and needs
  // no padding, whereas "YTpiYw" lacks its "==".
  struct Case {
    const char* name;
    std::string header;
    bool ok;
    std::string user = "", password = "";
  } cases[] = {
      {"plain", BasicAuthorization("alice:s3cret"), true, "alice", "s3cret"},
      {"scheme in other case", "bAsIc " + BasicAuthorization("a:b").substr(6), true, "a", "b"},
      {"blanks around", "  " + BasicAuthorization("a:b") + " ", true, "a", "b"},
      {"colon in password", BasicAuthorization("a:b:c"), true, "a", "b:c"},
      {"empty password", BasicAuthorization("a:"), true, "a", ""},
      {"UTF-8 password", BasicAuthorization("a:пароль"), true, "a", "пароль"},
      {"longest name and password",
       BasicAuthorization(std::string(kMaxUserBytes, 'u') + ":" +
                          std::string(kMaxPasswordBytes, 'p')),
       true, std::string(kMaxUserBytes, 'u'), std::string(kMaxPasswordBytes, 'p')},
      {"name too long", BasicAuthorization(std::string(kMaxUserBytes + 1, 'u') + ":p"), false},
      {"password too long", BasicAuthorization("u:" + std::string(kMaxPasswordBytes + 1, 'p')),
       false},
      {"huge header", "Basic " + std::string(1 << 20, 'A'), false},
      {"no colon", BasicAuthorization("alice"), false},
      {"empty user", BasicAuthorization(":pw"), false},
      {"NUL in password", BasicAuthorization(std::string("a:b\0c", 5)), false},
      {"newline in user", BasicAuthorization("a\nb:c"), false},
      {"other scheme", "Bearer " + BasicAuthorization("a:b").substr(6), false},
      {"no space after scheme", "Basic" + BasicAuthorization("a:b").substr(6), false},
      {"scheme only", "Basic", false},
      {"scheme and blank", "Basic ", false},
      {"not base64", "Basic a:b", false},
      {"base64 not padded", "Basic YTpi", true, "a", "b"},  // "a:b" is a whole quad
      {"missing padding", "Basic YTpiYw", false},
      {"padding inside", "Basic YT==YTpi", false},
      {"three pads", "Basic Y===", false},
      {"URL-safe alphabet", "Basic YTo-_w==", false},
      {"empty", "", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<BasicCredentials> got = ParseBasicAuthorization(tc.header);
    // An empty result means refusal; stopping here keeps a mismatch from going on to the field
    // checks.
    ASSERT_EQ(got.has_value(), tc.ok);
    if (got) {
      EXPECT_EQ(got->user, tc.user);
      EXPECT_EQ(got->password, tc.password);
    }
  }
}

}  // namespace
}  // namespace server
