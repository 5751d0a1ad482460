#include "server/status_page.h"

#include <string>

#include "business/meeting_client.h"
#include "config/config.h"
#include "config/config_loader.h"
#include "server/guard.h"
#include "status/agent_state.h"
#include "status/outcomes.h"
#include "util/files.h"
#include "util/location.h"
#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"

namespace server {

namespace {

using util::json::Json;

constexpr const char* kNever = "—";

Json clientFacts() {
  bool windows = util::IsWindows();
  Json version = nullptr;
  if (util::StatusOr<std::string> installed = business::meeting_client::InstalledVersion();
      installed.ok()) {
    version = *installed;
  }
  return {{"installed", util::FilesIsExist(business::meeting_client::ClientProgramFor(windows))},
          {"version", version}};
}

// The page shows every fact as text: what has not happened yet as a dash, yes/no in words, the
// recorded values in Chinese. member is v's path in the document ("broker.state").
Json forPage(const Json& v, const std::string& member = "") {
  switch (v.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (const auto& [key, value] : v.items()) {
        out[key] = forPage(value, member.empty() ? key : member + "." + key);
      }
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(forPage(e, member));
      return out;
    }
    case Json::value_t::null:
      return kNever;
    case Json::value_t::boolean:
      return v.get<bool>() ? "是" : "否";
    case Json::value_t::string:
      return status::ShownText(member, v.get<std::string>());
    default:
      return v;
  }
}

// Which config.json the agent read last, and how that went.
Json configFacts() {
  config::LoadReport r = config::LastLoadReport();
  // With no load recorded the three keys stay, as nulls, so the document keeps its shape and the
  // page shows dashes.
  if (r.outcome.empty()) return {{"path", nullptr}, {"outcome", nullptr}, {"time", nullptr}};
  std::string outcome = r.outcome == "error" ? "error: " + r.text : r.outcome;
  return {{"path", r.path}, {"outcome", outcome}, {"time", util::FormatDateTime(r.time)}};
}

}  // namespace

Json StatusDocument() {
  Json doc = status::Snapshot();
  // A reference into doc, so the assignments below change the document itself.
  Json& agent = doc["agent"];
  agent["version"] = status::AgentVersion();
  agent["root"] = util::GetExeUpPath();
  agent["logfile"] =
      util::DailyLogFile(util::GetLocation().GetLogDirectory(), util::kLogAppName, util::Now());
  // Held for both checks below, so they describe the same configuration record.
  std::shared_ptr<const config::Config> cfg = config::AppConfig();
  doc["registration"]["configured"] = !util::StringIsNullOrEmpty(cfg->RegisterUrl);
  // Whether updates are signature-checked at all; a malformed key counts as set, since it refuses
  // every update rather than letting one through unchecked.
  doc["maintenance"]["signature"]["keyset"] = !util::StringIsNullOrEmpty(cfg->UpdateKey);
  doc["client"] = clientFacts();
  doc["config"] = configFacts();
  return doc;
}

void StatusJSON(http::Context& c) {
  if (guard::RefuseConsole(c)) return;
  c.JSON(200, StatusDocument());
}

void ShowStatus(http::Context& c) {
  if (guard::RefuseConsole(c)) return;
  Json doc = StatusDocument();
  bool unchecked = !doc["maintenance"]["signature"]["keyset"].get<bool>();
  c.HTML(200, "status.html", Json{{"status", forPage(doc)}, {"updatesunchecked", unchecked}});
}

}  // namespace server
