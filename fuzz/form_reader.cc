// The settings form reader: Context::PostForm on a posted body, and config::ConfigFromForm, which
// builds the record a save writes. The input's first line is the Content-Type header, the rest
// the body. Checked are properties, not the reader's rules again: values come only from fields
// the form carries and never grow past the body, the form a page would post for the record reads
// back as the same record, the record encodes to a document that binds back, and its page data
// never shows a secret.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_edit.h"
#include "config/config_fields.h"
#include "http/router.h"
#include "support.h"
#include "util/json.h"
#include "util/strings.h"

namespace {

constexpr const char* kMac = "00:11:22:33:44:55";

// A request already read: a Content-Type header and a body, nothing else.
class FormContext final : public http::Context {
 public:
  FormContext(std::string contentType, std::string body)
      : contentType_(std::move(contentType)), body_(std::move(body)) {}

  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  const std::string& RawQuery() const override { return empty_; }
  std::string RequestURI() const override { return path_; }
  std::string GetHeader(std::string_view name) const override {
    return util::EqualFoldAscii(name, "Content-Type") ? contentType_ : std::string();
  }
  const std::string& Body() const override { return body_; }
  std::string ClientIP() const override { return "127.0.0.1"; }
  std::string PeerIP() const override { return "127.0.0.1"; }
  void Header(std::string_view, std::string_view) override {}
  void Data(int, std::string_view, std::string) override {}
  void HTML(int, const std::string&, const util::json::Json&) override {}
  int ResponseStatus() const override { return 200; }
  bool Written() const override { return false; }
  void HoldReply(std::chrono::milliseconds) override {}
  void Next() override {}
  void Abort() override {}
  bool IsAborted() const override { return false; }

 private:
  std::string contentType_;
  std::string body_;
  std::string method_ = "POST";
  std::string path_ = "/updateConf";
  std::string empty_;
};

// The form a settings page would post for rec: every field the form carries, integers in decimal.
// A secret that is empty is left out, since posting it empty means "keep the stored one".
std::map<std::string, std::string, std::less<>> formOf(const config::Config& rec) {
  std::map<std::string, std::string, std::less<>> form;
  for (const config::ConfigField& f : config::kConfigFields) {
    if (f.formKey.empty()) continue;
    if (const long long* v = config::IntOf(rec, f)) {
      form.emplace(f.formKey, std::to_string(*v));
    } else if (f.kind != config::FieldKind::kSecret || !config::TextOf(rec, f)->empty()) {
      form.emplace(f.formKey, *config::TextOf(rec, f));
    }
  }
  return form;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::IsolateAgent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzzsupport::AsText(data, size);
  size_t nl = text.find('\n');
  std::string type(nl == std::string_view::npos ? text : text.substr(0, nl));
  std::string body(nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  FormContext c(std::move(type), body);

  config::FormLookup form = [&](std::string_view key) { return c.PostForm(key); };
  config::Config stored;
  stored.TokenKey = "stored-token-key";
  stored.RM.RPassWord = "stored-password";
  config::Config rec = config::ConfigFromForm(form, kMac, stored);

  // Bounds: decoding never makes a value longer than the body, a field absent from the form stays
  // empty or 0 (a secret at most keeps its stored value when posted empty), and Mac is the given
  // address.
  for (const config::ConfigField& f : config::kConfigFields) {
    bool named = !f.formKey.empty() && form(f.formKey).has_value();
    if (const long long* v = config::IntOf(rec, f)) {
      if (*v != 0 && !named) fuzzsupport::Fail("integer set by a field the form lacks", f.name);
      continue;
    }
    const std::string& v = *config::TextOf(rec, f);
    if (f.name == "Mac") {
      if (v != kMac) fuzzsupport::Fail("Mac is not the given address");
    } else if (f.kind == config::FieldKind::kSecret && v == *config::TextOf(stored, f)) {
      if (!named) fuzzsupport::Fail("secret kept although the form lacks it", f.name);
    } else if (v.size() > body.size() || (!v.empty() && !named)) {
      fuzzsupport::Fail("text not from the form", f.name);
    }
  }

  // Round trip: the form a page would post for the record reads back as the same record.
  auto posted = formOf(rec);
  config::FormLookup again = [&](std::string_view key) -> std::optional<std::string> {
    auto it = posted.find(key);
    if (it == posted.end()) return std::nullopt;
    return it->second;
  };
  config::Config other;
  other.TokenKey = "other-token-key";
  other.RM.RPassWord = "other-password";
  if (util::json::Encode(config::ConfigFromForm(again, kMac, other)) != util::json::Encode(rec)) {
    fuzzsupport::Fail("the record's own form reads back differently");
  }

  // What a save writes must load back as the same record.
  std::string encoded = util::json::Encode(rec);
  config::Config decoded;
  util::Status st = util::json::Decode(encoded, &decoded);
  if (!st.ok()) fuzzsupport::Fail("saved record does not decode", st.message());
  if (util::json::Encode(decoded) != encoded) fuzzsupport::Fail("saved record changed", encoded);

  util::json::Json page = config::SettingsPageData(rec);
  const auto& s = page.at("settings");
  for (const config::ConfigField& f : config::kConfigFields) {
    if (f.kind != config::FieldKind::kSecret) continue;
    const auto& in = config::InBroker(f) ? s.at(config::kBrokerKey) : s;
    if (in.at(f.name) != "") fuzzsupport::Fail("a secret reached the page data", f.name);
  }
  (void)util::json::Dump(page);
  return 0;
}
