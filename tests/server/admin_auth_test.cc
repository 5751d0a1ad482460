/*
 * Checks administrator sign-in in three stages: taking a user and password out of a Basic
 * authorization header, deciding whether an account counts as an administrator, and combining a
 * password check with that decision. The header cases are pure text, while the other two tests
 * work on throwaway groups and accounts, because the answers depend on the system's account data.
 * Each test is a table of cases run through one loop, so a new rule usually means a new row.
 */
#include "server/admin_auth.h"

#include <gtest/gtest.h>

#include <string>

#include "support/admin_account.h"

namespace server {
namespace {

using testsupport::BasicAuthorization;

// The split is at the first colon, so a:b:c gives user a and password b:c. Both length limits are
// inclusive: a name of kMaxUserBytes passes and one byte more is refused. An empty password is
// well-formed here, but an empty user is not.
TEST(ParseBasicAuthorizationTest, TakesOnlyWellFormedCredentialsWithinTheirLimits) {
  // substr(6) cuts off "Basic ", leaving the bare base64 for rows that change the scheme. The NUL
  // row passes its length of 5 explicitly; without it the string would end at the NUL and become
  // the valid a:b. YTpiYw would decode to a:bc, but is refused because its two closing pads are
  // absent.
  struct Case {
    const char* name;
    std::string header;
    bool ok;
    // Defaults let the refused rows leave out the user and password, which are compared only when
    // parsing succeeds.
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
    // Stops at the first row whose outcome differs; the trace above names it.
    ASSERT_EQ(got.has_value(), tc.ok);
    if (got) {
      EXPECT_EQ(got->user, tc.user);
      EXPECT_EQ(got->password, tc.password);
    }
  }
}

TEST(IsAdministratorAccountTest, RootAlwaysOthersThroughTheirGroups) {
  // Groups come before the accounts that take their names. Locals are destroyed in reverse, so
  // each account object ends before the group it refers to.
  testsupport::ThrowawayGroup admins('a');
  testsupport::ThrowawayGroup other('b');
  testsupport::ThrowawayAccount primary('p', admins.name());
  // Unlike the account above, this one has the group only as a supplementary membership, so the
  // two cover both ways of belonging.
  testsupport::ThrowawayAccount member('m', "", {admins.name()});
  testsupport::ThrowawayAccount outsider('o', other.name());
  // The outsider is refused for one group and accepted for the other, which shows that the group
  // argument decides and no group name is built in. A group that does not exist admits root alone,
  // just as an empty one does.
  struct Case {
    std::string user, group;
    bool want;
  } cases[] = {
      {"root", admins.name(), true},
      {"root", "", true},  // an empty group means root only
      {"root", "no-such-group", true},
      {primary.user(), admins.name(), true},  // the primary group counts
      {member.user(), admins.name(), true},
      {outsider.user(), admins.name(), false},
      {outsider.user(), other.name(), true},
      {member.user(), "", false},
      {member.user(), "no-such-group", false},
      {"no-such-user-oqs", admins.name(), false},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(IsAdministratorAccount(tc.user, tc.group), tc.want) << tc.user << " in " << tc.group;
  }
}

// The order shows in the outsider rows: the right password gives kNotInGroup, a wrong one
// kBadCredentials. The group result is thus revealed only to someone who knows the password, and
// an unknown account gets the same answer as a wrong password.
TEST(CheckAdministratorTest, PasswordFirstThenGroup) {
  // Called for its effect alone, before the first password check.
  testsupport::TestPamDir();
  testsupport::ThrowawayGroup admins('a');
  testsupport::ThrowawayAccount member('m', "", {admins.name()});
  testsupport::ThrowawayAccount outsider('o');
  // The wrong password for the member is the right one plus a single character, so a comparison
  // that stopped at the expected length would be caught.
  struct Case {
    const char* name;
    std::string user, password, group;
    AdminCheck want;
  } cases[] = {
      {"member, right password", member.user(), member.password(), admins.name(),
       AdminCheck::kAdmin},
      {"member, wrong password", member.user(), member.password() + "x", admins.name(),
       AdminCheck::kBadCredentials},
      {"member, empty password", member.user(), "", admins.name(), AdminCheck::kBadCredentials},
      {"member, group emptied: root only", member.user(), member.password(), "",
       AdminCheck::kNotInGroup},
      {"outsider, right password", outsider.user(), outsider.password(), admins.name(),
       AdminCheck::kNotInGroup},
      {"outsider, wrong password", outsider.user(), "nope", admins.name(),
       AdminCheck::kBadCredentials},
      {"unknown account", "no-such-user-oqs", "pw", admins.name(), AdminCheck::kBadCredentials},
      // root has no password the test knows; without the right one PAM refuses it like any other.
      {"root, wrong password", "root", "not-the-password", admins.name(),
       AdminCheck::kBadCredentials},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(CheckAdministrator(tc.user, tc.password, tc.group), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace server
