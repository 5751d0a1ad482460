// The outcomes' texts: what /status.json keeps for each kind (scripts read these), and what the
// page shows for a value.
#include "status/outcomes.h"

#include <gtest/gtest.h>

#include <string>

namespace status {
namespace {

TEST(OutcomeTextTest, EachKindKeepsItsTextThenTheDetail) {
  struct Case {
    Outcome outcome;
    std::string text;
  } cases[] = {
      {Outcome::Failed("dial x: refused"), "dial x: refused"},
      {{Kind::kRegistered}, "registered"},
      {{Kind::kRegistrationUnparsable}, "the platform's answer does not parse (see the log)"},
      {{Kind::kRegistrationEmptyAnswer, "502"}, "empty answer, HTTP 502"},
      {{Kind::kBrokerNotConfigured}, "no broker host, user name or password"},
      {{Kind::kBrokerAnswerUnusable}, "the registration answer is unusable"},
      {{Kind::kUpToDate}, "up to date"},
      {{Kind::kUpdated}, "updated"},
      {{Kind::kUpdatedTo, "2.1.0"}, "updated to 2.1.0"},
      {{Kind::kClientNotInstalled}, "meeting client not installed"},
      {{Kind::kStagedWaiting}, "staged, waiting for the meeting client to close"},
      {{Kind::kUnpackWaiting}, "waiting for the meeting client to close"},
      {{Kind::kSignatureVerified}, "verified"},
      {{Kind::kSignatureMissing}, "unsigned"},
      {{Kind::kSignatureBad}, "bad signature"},
      {{Kind::kSignatureBadKey}, "bad key"},
      {{Kind::kUploaded}, "uploaded"},
      {{Kind::kNothingRequested}, "nothing requested"},
  };
  for (const Case& c : cases) EXPECT_EQ(OutcomeText(c.outcome), c.text);
}

// Only the member a row names is shown otherwise, and only a whole value or, for a prefix row, its
// head: an error text that merely starts like a word stays as it is.
TEST(ShownTextTest, MatchesByMemberAndWholeValueOrPrefix) {
  struct Case {
    std::string member, value, shown;
  } cases[] = {
      {"broker.state", "off", "未启用"},
      {"listeners.state", "off", "off"},
      {"broker.address", "connected", "connected"},
      {"config.outcome", "missing", "未找到配置文件，使用默认值"},
      {"config.outcome", "missing file", "missing file"},
      {"config.outcome", "error: x", "有误，出错的设置使用默认值：x"},
      {"maintenance.update.outcome", "updated", "已更新"},
      {"maintenance.update.outcome", "updated to 3", "已更新到 3"},
      {"maintenance.update.outcome", "更新失败,disk", "更新失败,disk"},
      {"", "off", "off"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ShownText(tc.member, tc.value), tc.shown) << tc.member << " " << tc.value;
  }
}

}  // namespace
}  // namespace status
