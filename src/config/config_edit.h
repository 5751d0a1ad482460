// Saving the settings form to config.json, and the data the settings pages render.
//
//   config::FormLookup form = [&](std::string_view key) { return c.PostForm(key); };
//   std::vector<config::FieldProblem> problems;
//   util::Status st = config::SaveSettingsForm(form, &problems);
//   if (!problems.empty()) c.HTML(200, "config.html", config::RejectedFormPageData(form,
//   problems)); else if (st.ok()) c.HTML(200, "config.html",
//   config::SettingsPageData(*config::LoadConfig()));
//
// The transport stays with the HTTP handlers (package server); this file holds the rules only.
// The token key and the broker password never reach a page: SettingsPageData blanks them and says
// only whether one is set, and a save that posts them empty keeps what config.json holds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_fields.h"  // kFormKeys
#include "config/config_file.h"
#include "util/error.h"
#include "util/json.h"

namespace config {

// One field of the posted form: its first value, or nullopt when the form does not carry it.
using FormLookup = std::function<std::optional<std::string>(std::string_view key)>;

// The record a save writes. Every field of kConfigFields is filled from the form: an absent field
// is empty text, integers convert by util::ParseInt64Clamped, fields the form does not carry
// (Frequency) are 0 or empty, and Mac is the given address. A secret (tokenkey, rpassword) posted
// empty keeps the value of `stored`.
Config ConfigFromForm(const FormLookup& form, const std::string& mac, const Config& stored);

// A posted value the save refused: the field (its name in kConfigFields), the text as posted, and
// what is wrong with it, worded for the settings page.
struct FieldProblem {
  std::string_view field;
  std::string submitted;
  std::string message;
};

// The values a record may not be saved with: ports outside 1-65535 and a transtimeout outside
// 1-30000 ms. A port of 0 would bind a random port and a larger one fails at the next start. One
// entry per such field, in the order of kConfigFields; form gives the text as posted.
std::vector<FieldProblem> CheckSettings(const Config& record, const FormLookup& form);

// How a save's bytes reach the file at path: WriteConfigFile, or SaveConfigBytes with the
// credentials the save came with (config_file.h).
using ConfigWriter = std::function<util::Status(const std::string& path, std::string_view content)>;

// The whole save: reads the secrets stored in the file at ConfigFilePath(), builds the record with
// the computer's MAC address, checks it (CheckSettings), encodes it by the JSON writing rules and
// has write replace the file with it. A record with problems is not written: the result is
// kInvalid and the problems go to *problems when given. After a good write, *changed (when given)
// holds the keys whose value the save changed (ChangedKeys). Saves of this process run one at a
// time.
[[nodiscard]] util::Status SaveSettingsForm(const FormLookup& form,
                                            std::vector<FieldProblem>* problems = nullptr,
                                            std::vector<std::string>* changed = nullptr,
                                            const ConfigWriter& write = WriteConfigFile);

// The config.json keys of the form's fields whose value differs between before and after, in the
// order of kConfigFields; broker keys as "RM.rserverip". Names only: never a value.
std::vector<std::string> ChangedKeys(const Config& before, const Config& after);

// The data of the settings pages: {"settings": {ServerPort, YQPort, ..., RM: {RServerIP, ...}}}
// under the record's field names. TokenKey and RM.RPassWord are empty text; TokenKeySet and
// RM.RPassWordSet tell whether a value is stored.
util::json::Json SettingsPageData(const Config& cfg);

// The settings page for a refused form: the posted values (the refused ones as typed), secrets
// blank and their *Set flags as config.json has them, and beside each refused field
// "<Name>Error" with its message.
util::json::Json RejectedFormPageData(const FormLookup& form,
                                      const std::vector<FieldProblem>& problems);

}  // namespace config
