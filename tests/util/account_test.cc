// Who counts as an administrator in the account database.
#include <gtest/gtest.h>

#include <string>

#include "support/admin_account.h"
#include "util/account.h"

namespace util {
namespace {

TEST(IsAdministratorAccountTest, RootAlwaysOthersThroughTheirGroups) {
  testsupport::ThrowawayGroup admins('a');
  testsupport::ThrowawayGroup other('b');
  testsupport::ThrowawayAccount primary('p', admins.name());
  testsupport::ThrowawayAccount member('m', "", {admins.name()});
  testsupport::ThrowawayAccount outsider('o', other.name());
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

}  // namespace
}  // namespace util
