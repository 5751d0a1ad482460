#include "main/status_cmd.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "client/httpclient.h"
#include "config/config.h"
#include "util/files.h"
#include "util/location.h"
#include "util/log.h"
#include "util/path.h"
#include "util/strings.h"

namespace main_pkg {

namespace {

using Json = util::json::OrderedJson;

// The agent answers from memory; anything slower than this is not an answer.
constexpr long long kAskTimeoutMs = 5000;

// The order of the status object's members as an administrator reads them.
constexpr std::string_view kSections[] = {"agent",  "config", "listeners",   "registration",
                                          "broker", "report", "maintenance", "client"};

// Numbers, and objects inside an array, come out as JSON text through dump(). An array is joined
// from the scalars of its elements, so [1, true, null] reads "1, yes, -"; an empty one reads "-",
// as null does.
std::string scalar(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "-";
    case Json::value_t::boolean:
      return v.get<bool>() ? "yes" : "no";
    case Json::value_t::string:
      // Texts may come from the platform or the broker: keep them from steering the terminal.
      return util::EscapeControl(v.get<std::string>());
    case Json::value_t::array: {
      std::string out;
      for (const auto& e : v) out += (out.empty() ? "" : ", ") + scalar(e);
      return out.empty() ? "-" : out;
    }
    default:
      return v.dump();
  }
}

// A missing member falls back to null and prints as "-": port 8080 and state "up" alone give "8080
// up, - requests".
std::string listenerLine(const Json& l) {
  std::string line =
      fmt::format("{} {}, {} requests", scalar(l.value("port", Json())),
                  scalar(l.value("state", Json())), scalar(l.value("requests", Json())));
  if (l.contains("error") && !l["error"].is_null()) line += ": " + scalar(l["error"]);
  return line;
}

// Descends through objects only, joining keys with dots: {"agent":{"a":{"b":1}}} gives the name
// "agent.a.b" with the value "1". An empty object adds no line.
void flatten(const std::string& path, const Json& v,
             std::vector<std::pair<std::string, std::string>>* out) {
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) flatten(path + "." + key, value, out);
    return;
  }
  if (path == "listeners" && v.is_array()) {
    for (const auto& l : v) {
      if (!l.is_object()) continue;
      out->emplace_back("listeners." + scalar(l.value("name", Json())), listenerLine(l));
    }
    return;
  }
  out->emplace_back(path, scalar(v));
}

}  // namespace

std::string FormatStatus(const Json& doc) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::string_view section : kSections) {
    auto it = doc.find(std::string(section));
    if (it != doc.end()) flatten(std::string(section), *it, &lines);
  }
  // Members not listed in kSections follow in the document's order, so a new section still shows.
  for (const auto& [key, value] : doc.items()) {
    bool known = false;
    for (std::string_view section : kSections) known = known || key == section;
    if (!known) flatten(util::EscapeControl(key), value, &lines);
  }
  // The longest name sets the column, so all lines are collected before the first is formatted.
  size_t width = 0;
  for (const auto& line : lines) width = std::max(width, line.first.size());
  std::string out;
  for (const auto& [name, value] : lines) out += fmt::format("{:<{}}  {}\n", name, width, value);
  return out;
}

int StatusCommand() {
  // Only the port is needed: read it without the loader's side effects (MAC lookup, log lines).
  config::Config cfg = config::NewConfig();
  std::string text;
  // If the file cannot be read, cfg keeps the defaults from NewConfig.
  if (util::ReadWholeFile(util::JoinPath(util::GetExeUpPath(), "config.json"), &text).ok()) {
    (void)util::json::Decode(text, &cfg, util::json::Mode::kLenient);
  }
  std::string url = fmt::format("http://127.0.0.1:{}/status.json", cfg.WebPort);
  util::StatusOr<client::Response> r = client::GetDirect(url, kAskTimeoutMs);
  if (!r.ok()) {
    util::Console(fmt::format("oriqsteward is not running: nothing answered at {} ({})", url,
                              util::EscapeControl(r.status().message())));
    return kStatusNotRunning;
  }
  Json doc;
  // The order matters: the body is parsed only for a 200, and FormatStatus, which looks members up
  // by name, is given nothing but an object.
  if (r->statusCode != 200 || !util::json::Parse(r->body, &doc).ok() || !doc.is_object()) {
    util::Console(fmt::format("unexpected answer from {}: HTTP {}", url, r->statusCode));
    return kStatusUnknown;
  }
  util::WriteStdout(FormatStatus(doc));
  return kStatusRunning;
}

}  // namespace main_pkg
