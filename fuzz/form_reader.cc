// The settings form reader: Context::PostForm on a posted body, and config::ConfigFromForm, which
// builds the record a save writes. The input's first line is the Content-Type header, the rest
// the body. The record must hold exactly what the form gave (secrets posted empty keep the stored
// value), encode to a document that binds back, and its page data must never show a secret.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/config_edit.h"
#include "server/router.h"
#include "support.h"
#include "util/json.h"
#include "util/strings.h"

namespace {

// A request already read: a Content-Type header and a body, nothing else.
class FormContext final : public server::Context {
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
  void Header(const std::string&, const std::string&) override {}
  void Data(int, const std::string&, std::string) override {}
  void HTML(int, const std::string&, const util::json::Json&) override {}
  int ResponseStatus() const override { return 200; }
  bool Written() const override { return false; }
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

void expectText(const char* key, const std::string& got, const std::optional<std::string>& posted) {
  if (got != posted.value_or(std::string())) {
    fuzzsupport::Fail("field differs from the form", key);
  }
}

void expectInt(const char* key, long long got, const std::optional<std::string>& posted) {
  if (got != util::ParseInt64Clamped(posted.value_or(std::string()))) {
    fuzzsupport::Fail("integer field differs from the form", key);
  }
}

void expectSecret(const char* key, const std::string& got, const std::optional<std::string>& posted,
                  const std::string& stored) {
  std::string want = !posted ? std::string() : posted->empty() ? stored : *posted;
  if (got != want) fuzzsupport::Fail("secret field wrong", key);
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
  FormContext c(std::move(type), std::move(body));

  config::FormLookup form = [&](std::string_view key) { return c.PostForm(key); };
  config::Config stored;
  stored.TokenKey = "stored-token-key";
  stored.RM.RPassWord = "stored-password";
  config::Config rec = config::ConfigFromForm(form, "00:11:22:33:44:55", stored);

  expectText("version", rec.Version, form("version"));
  expectInt("webport", rec.WebPort, form("webport"));
  expectInt("checkport", rec.CheckPort, form("checkport"));
  expectText("registerurl", rec.RegisterUrl, form("registerurl"));
  expectInt("serverport", rec.ServerPort, form("serverport"));
  expectInt("yqport", rec.YQPort, form("yqport"));
  expectText("uploadurl", rec.UploadUrl, form("uploadurl"));
  expectText("terminaltype", rec.TerminalType, form("terminaltype"));
  expectText("rserverip", rec.RM.RServerIP, form("rserverip"));
  expectInt("rserverport", rec.RM.RServerPort, form("rserverport"));
  expectText("rusername", rec.RM.RUserName, form("rusername"));
  expectSecret("rpassword", rec.RM.RPassWord, form("rpassword"), stored.RM.RPassWord);
  expectText("rqueuename", rec.RM.RQueueName, form("rqueuename"));
  expectText("tokenid", rec.TokenID, form("tokenid"));
  expectSecret("tokenkey", rec.TokenKey, form("tokenkey"), stored.TokenKey);
  expectText("transferurl", rec.TransferUrl, form("transferurl"));
  expectInt("transtimeout", rec.TransTimeout, form("transtimeout"));
  expectText("allowheaders", rec.AllowHeaders, form("allowheaders"));
  expectText("trustedhosts", rec.TrustedHosts, form("trustedhosts"));
  if (rec.Frequency != 0 || rec.Mac != "00:11:22:33:44:55") fuzzsupport::Fail("fixed fields");

  // What a save writes must load back as the same record.
  std::string encoded = util::json::Encode(rec);
  config::Config again;
  util::Status st = util::json::Decode(encoded, &again);
  if (!st.ok()) fuzzsupport::Fail("saved record does not decode", st.message());
  if (util::json::Encode(again) != encoded) fuzzsupport::Fail("saved record changed", encoded);

  util::json::Json page = config::SettingsPageData(rec);
  const auto& s = page.at("settings");
  if (s.at("TokenKey") != "" || s.at("RM").at("RPassWord") != "") {
    fuzzsupport::Fail("a secret reached the page data");
  }
  (void)util::json::Dump(page);
  return 0;
}
