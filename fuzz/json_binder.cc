// The JSON binder (util/json.h) on every record the agent reads from outside: each input is bound
// onto each record, strictly and leniently. Whatever was bound must survive its own encoding:
// Encode, then Decode onto a fresh record, gives the same encoding again. Parse and Dump of the
// raw document, and SanitizeUtf8, run on every input too. The reader's bounds are checked with
// tight limits: a document read within them is no deeper and holds no more values than they allow,
// and one read without them fails within them only by naming the limit it crossed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "amqp/command.h"
#include "business/app_info.h"
#include "business/meetlog.h"
#include "business/register_response.h"
#include "business/update.h"
#include "config/config.h"
#include "server/launch_api.h"
#include "support.h"
#include "util/json.h"

namespace {

using util::json::Mode;

template <class T>
void bindOnto(std::string_view text, const char* name) {
  for (Mode mode : {Mode::kStrict, Mode::kLenient}) {
    T record{};
    util::Status st = util::json::Decode(text, &record, mode);
    // A strict failure may have applied part of the document; the lenient mode applies the rest.
    // Either way the record holds only values of the right type, so it must round-trip.
    std::string first = util::json::Encode(record);
    T again{};
    util::Status back = util::json::Decode(first, &again);
    if (!back.ok()) fuzzsupport::Fail(name, "own encoding does not decode: " + back.message());
    std::string second = util::json::Encode(again);
    if (second != first) fuzzsupport::Fail(name, "encoding changed: " + first + " -> " + second);
    (void)st;
  }
}

// Depth (containers open at once) and number of values of a parsed document.
void measure(const util::json::OrderedJson& v, size_t depth, size_t* maxDepth, size_t* values) {
  ++*values;
  if (!v.is_structured()) return;
  *maxDepth = std::max(*maxDepth, depth + 1);
  for (const auto& child : v) measure(child, depth + 1, maxDepth, values);
}

void checkLimits(std::string_view text, bool readsUnbounded) {
  const util::json::Limits tight{4, 64};
  util::json::OrderedJson doc;
  util::Status st = util::json::Parse(text, &doc, tight);
  if (st.ok()) {
    size_t depth = 0, values = 0;
    measure(doc, 0, &depth, &values);
    if (depth > tight.maxDepth || values > tight.maxValues) {
      fuzzsupport::Fail("limits", "document beyond the limits was read");
    }
  } else if (readsUnbounded && st.message() != "json: document nested deeper than 4 levels" &&
             st.message() != "json: document holds more than 64 values") {
    fuzzsupport::Fail("limits", "a readable document failed otherwise: " + st.message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::IsolateAgent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzsupport::AsText(data, size);

  bindOnto<config::Config>(text, "Config");
  bindOnto<config::RabbitMQ>(text, "RabbitMQ");
  bindOnto<business::RegisterResponse>(text, "RegisterResponse");
  bindOnto<business::UpMeetLogInfo>(text, "UpMeetLogInfo");
  bindOnto<business::UpLoadItem>(text, "UpLoadItem");
  bindOnto<business::UpdateApp>(text, "UpdateApp");
  bindOnto<business::AppInfo>(text, "AppInfo");
  bindOnto<amqp::MqBody>(text, "MqBody");
  bindOnto<server::PWClient>(text, "PWClient");

  util::json::OrderedJson doc;
  const bool parsed = util::json::Parse(text, &doc).ok();
  checkLimits(text, parsed);
  if (parsed) {
    std::string dumped = util::json::Dump(doc);
    util::json::OrderedJson reparsed;
    util::Status st = util::json::Parse(dumped, &reparsed);
    if (!st.ok()) fuzzsupport::Fail("Dump output does not parse", st.message());
    if (util::json::Dump(reparsed) != dumped) fuzzsupport::Fail("Dump is not stable", dumped);
  }

  std::string clean = util::json::SanitizeUtf8(text);
  if (util::json::SanitizeUtf8(clean) != clean) fuzzsupport::Fail("SanitizeUtf8 not idempotent");
  return 0;
}
