// The outcomes the workers record, and what the status page shows for each machine value of the
// status document, in one table (outcomes.cc). /status.json and `oriqsteward status` keep the
// machine texts, for scripts; the page is read by the room's IT staff beside Chinese labels, so it
// shows each known value in Chinese.
//
//   status::RecordUpdateCheck({status::Kind::kUpdatedTo, "2.1.0"});      // "updated to 2.1.0"
//   status::RecordRegistration(status::Outcome::Failed(st.message()));    // the error as it is
//   status::ShownText("maintenance.update.outcome", "updated to 2.1.0");  // "已更新到 2.1.0"
//   status::ShownText("config.outcome", "error: key x");  // "有误，出错的设置使用默认值：key x"
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace status {

enum class Kind {
  kFailed,  // an error in its own words: the detail, shown as it is
  // registration
  kRegistered,
  kRegistrationUnparsable,
  kRegistrationEmptyAnswer,  // detail: the HTTP status
  // why the broker is off or has ended
  kBrokerNotConfigured,
  kBrokerAnswerUnusable,
  // the update check
  kUpToDate,
  kUpdated,
  kUpdatedTo,  // detail: the version now installed
  kClientNotInstalled,
  kStagedWaiting,
  kUnpackWaiting,
  // the update package's signature
  kSignatureVerified,
  kSignatureMissing,
  kSignatureBad,
  kSignatureBadKey,
  // the log upload
  kUploaded,
  kNothingRequested,
};

struct Outcome {
  Outcome(Kind k = Kind::kFailed, std::string d = {}) : kind(k), detail(std::move(d)) {}
  static Outcome Failed(std::string_view error) { return {Kind::kFailed, std::string(error)}; }

  Kind kind;
  std::string detail;
};

// The outcome's machine text: its kind's text, then the detail.
std::string OutcomeText(const Outcome& outcome);

// The page's text for value at member, the value's path in the document with array positions left
// out ("listeners.state"). A value the table does not know (an error's own text) is shown as it
// is.
std::string ShownText(std::string_view member, std::string_view value);

}  // namespace status
