#include "server/settings_pages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "config/config_edit.h"
#include "config/config_loader.h"
#include "console_fixture.h"
#include "server/listener.h"
#include "server/web_console.h"
#include "support/admin_account.h"
#include "support/capture.h"
#include "support/http_client.h"
#include "support/support.h"
#include "util/json.h"
#include "util/mac.h"
#include "util/testing.h"

namespace server {
namespace {

constexpr const char* kForm = "application/x-www-form-urlencoded";
using testsupport::kSettingsNumbers;

// The client carries administrator credentials in its default headers, so the tests here vary only
// the form, the other headers and the file.
class SettingsPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The terminal type on the pages follows the operating system; fixing the name makes it "27"
    // on any machine that runs the tests.
    util::SetOsNameForTesting("linux");
    storeFirstRecord();
    auto r = NewListenerRouter();
    ASSERT_TRUE(SetUpWeb(*r).ok());
    web_ = std::make_unique<consoletest::Served>(std::move(r));
    cli_ = web_->Client();
    cli_->SetDefaultHeaders(testsupport::AdminHeaders());
  }
  // Only the override needs undoing by hand. The members go in reverse order: client, server, then
  // the directory they worked in.
  void TearDown() override { util::SetOsNameForTesting(std::nullopt); }

  // The record every test starts from, with both secrets set.
  void storeFirstRecord() {
    // Both secrets contain the word "secret", so one search of a page covers them, and registerurl
    // ends in a slash so that trimming shows.
    testsupport::WriteFile(
        configPath(),
        R"({"serverport":31000,"registerurl":"http://reg.example/base/","tokenid":"tid-1",)"
        R"("tokenkey":"TK-secret-123","RM":{"rserverip":"10.9.8.7","rpassword":"RP-secret-456"},)"
        R"("transferurl":"http://relay.example/"})",
        0600);
    config::LoadConfig();
  }
  std::string configPath() const { return root_ / "config.json"; }
  std::string file() const { return testsupport::ReadFile(configPath()); }
  // Decodes the file itself rather than asking for the loaded record, so the values are those
  // stored, before loading adjusts them. A file that does not parse fails the test here, with its
  // text in the message.
  config::Config saved() const {
    config::Config c;
    EXPECT_TRUE(util::json::Decode(file(), &c).ok()) << file();
    return c;
  }
  // A save that keeps the administrators' group (without it the next request would be root's
  // only), with valid numbers where the body gives none.
  testsupport::HttpResult post(const std::string& body, const testsupport::Headers& headers = {},
                               const std::string& path = "/updateConf") {
    // The caller's fields come first because the first value of a repeated key counts:
    // "serverport=70000" stands, although kSettingsNumbers brings a serverport of its own. Callers
    // must not expect to override admingroup by anything placed after it.
    return cli_->Post(path.c_str(), headers, body + "&" + kSettingsNumbers + "&admingroup=sudo",
                      kForm);
  }

  consoletest::InstallRoot root_;
  std::unique_ptr<consoletest::Served> web_;
  std::unique_ptr<testsupport::HttpClient> cli_;
};

TEST_F(SettingsPagesTest, PagesShowTheFreshlyLoadedRecordWithoutSecrets) {
  // Changed after start: every page request reloads the file.
  testsupport::WriteFile(
      configPath(),
      R"({"serverport":31001,"registerurl":"http://reg.example/base/","tokenid":"<b>\"x\"</b>",)"
      R"("tokenkey":"TK-secret-123","RM":{"rserverip":"10.9.8.7","rpassword":"RP-secret-456"}})",
      0600);
  for (const char* path : {"/", "/config", "/check"}) {
    auto res = cli_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->Header("Content-Type"), "text/html; charset=utf-8");
    const std::string& page = res->body;
    EXPECT_NE(page.find("31001"), std::string::npos) << path;
    EXPECT_NE(page.find("10.9.8.7"), std::string::npos) << path;
    // The file has the URL with a trailing slash. This search finds it without one, and the next
    // makes sure that the slash is gone, not merely that the shorter text matches.
    EXPECT_NE(page.find("http://reg.example/base"), std::string::npos) << path;
    EXPECT_EQ(page.find("http://reg.example/base/"), std::string::npos) << path;  // trimmed
    EXPECT_NE(page.find(util::GetMacAddress()), std::string::npos) << path;
    EXPECT_EQ(page.find("secret"), std::string::npos) << path;
    // The text says "set": the page tells that a secret is stored without showing it.
    EXPECT_NE(page.find("已设置"), std::string::npos) << path;
    // The token id is markup on purpose. It must reach the page as escaped text, because as raw
    // text it would become part of the page or end the value attribute early.
    EXPECT_NE(page.find("&lt;b&gt;&quot;x&quot;&lt;/b&gt;"), std::string::npos) << path;
    EXPECT_EQ(page.find("<b>\"x\""), std::string::npos) << path;
  }
  // Both paths give the same bytes, so the page holds nothing that changes from request to
  // request.
  EXPECT_EQ(cli_->Get("/")->body, cli_->Get("/config")->body);
  // The reload is not private to the page: the record used by the whole process now has the new
  // port as well.
  EXPECT_EQ(config::AppConfig()->ServerPort, 31001);
}

TEST_F(SettingsPagesTest, ConfigPageFormPostsEveryKey) {
  auto res = cli_->Get("/config");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find(R"(method="POST" action="/updateConf")"), std::string::npos);
  // A key without an input would be absent from the posted form and so be stored as empty text,
  // losing the setting at the next save.
  for (std::string_view key : config::kFormKeys) {
    EXPECT_NE(res->body.find("name=\"" + std::string(key) + "\""), std::string::npos) << key;
  }
  // The secret inputs are sent blank even though both are stored. An untouched input then posts an
  // empty value, which a save takes as "keep".
  EXPECT_NE(res->body.find(R"(name="tokenkey" type="password" value="")"), std::string::npos);
  EXPECT_NE(res->body.find(R"(name="rpassword" type="password" value="")"), std::string::npos);
}

TEST_F(SettingsPagesTest, PostWithValidNumbersWritesTheRecordOfEmptyTexts) {
  testsupport::OutputCapture out;
  // Posts without the helper, so admingroup is absent and stored empty. After that the pages are
  // root's alone, which is why this test makes no second page request.
  auto res = cli_->Post("/updateConf", kSettingsNumbers, kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Compares the whole file, which fixes the key order and shows that nothing of the first record
  // survives. The secrets are gone too, since their keys were absent rather than posted empty, and
  // mac comes from the machine, not from the form.
  EXPECT_EQ(file(), R"({"serverport":30222,"yqport":10086,"webport":40222,"checkport":40224,)"
                    R"("registerurl":"","frequency":0,"version":"","uploadurl":"","mac":")" +
                        util::GetMacAddress() +
                        R"(","terminaltype":"","tokenid":"","tokenkey":"","RM":{"rserverip":"",)"
                        R"("rserverport":1883,"rusername":"","rpassword":"","rqueuename":""},)"
                        R"("transferurl":"","transtimeout":5,"allowheaders":"","trustedhosts":"",)"
                        R"("listenhost":"","admingroup":"","updatekey":""})");
  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits. The file holds secrets
  // in plain text, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The page shows the reloaded record: the terminal type is set by the host system.
  EXPECT_NE(res->body.find(R"(id="terminaltype" name="terminaltype" type="text" value="27")"),
            std::string::npos);
  EXPECT_EQ(config::AppConfig()->TerminalType, "27");
}

// "已保存" above the form says that this answer is a save that went through, and nothing else.
TEST_F(SettingsPagesTest, OnlyASaveThatWentThroughSaysSaved) {
  struct Case {
    const char* name;
    const char* path;  // empty: a save of body
    std::string body;
    bool saved;
  } cases[] = {
      {"a view", "/config", "", false},
      {"the check page", "/check", "", false},
      {"a valid save", "", "version=kept", true},
      {"a save with a port out of range", "", "serverport=70000", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = *tc.path ? cli_->Get(tc.path) : post(tc.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const std::string& page = res->body;
    size_t notice = page.find(R"(<div class="saved" id="saved" role="status">已保存</div>)");
    EXPECT_EQ(notice != std::string::npos, tc.saved) << page;
    if (tc.saved) {
      EXPECT_LT(notice, page.find("<form id=\"settings\""));
    }
    EXPECT_EQ(testsupport::Count(page, "已保存"), tc.saved ? 1 : 0);
  }
}

// A refused save writes nothing and answers the form again: the values as typed, the refused one
// marked beside its input, secrets blank.
TEST_F(SettingsPagesTest, OutOfRangeFieldsAreShownBesideTheirInputAndNothingIsSaved) {
  // body is the field under test, input the name of the input to be marked, and shown the text
  // that must come back in it. The ports are tried at 0 and -1, below the range, and from 65536,
  // one past the highest port; "abc" checks that text which is no number returns as typed instead
  // of turning into 0.
  struct Case {
    std::string body, input, shown;
  } cases[] = {
      {"serverport=70000", "serverport", "70000"}, {"serverport=0", "serverport", "0"},
      {"yqport=65536", "yqport", "65536"},         {"webport=abc", "webport", "abc"},
      {"checkport=-1", "checkport", "-1"},         {"rserverport=99999", "rserverport", "99999"},
      {"transtimeout=0", "transtimeout", "0"},     {"transtimeout=30001", "transtimeout", "30001"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    const std::string before = file();
    auto res = post(tc.body + "&version=typed-version&tokenkey=typed-key&rpassword=typed-pw");
    ASSERT_TRUE(res);
    // A refused form is still answered with 200; the mark on the page and the unchanged file are
    // what tell it from a save.
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(file(), before);
    const std::string& page = res->body;
    // The text spans two lines of the page, line break and indentation included, to prove that the
    // message follows directly after its own input. Reformatting the page template means changing
    // this string.
    EXPECT_NE(
        page.find("name=\"" + tc.input + "\" type=\"number\" step=\"1\" value=\"" + tc.shown +
                  "\"></div>\n      <div class=\"fielderror\" id=\"" + tc.input + "-error\">"),
        std::string::npos)
        << page;
    // The first and the last occurrence are the same one, so no other field is marked.
    EXPECT_EQ(page.find("class=\"fielderror\""), page.rfind("class=\"fielderror\""));  // one mark
    EXPECT_NE(page.find(R"(value="typed-version")"), std::string::npos);
    // Neither the secrets just typed nor the stored one may come back in the page.
    EXPECT_EQ(page.find("typed-key"), std::string::npos);
    EXPECT_EQ(page.find("typed-pw"), std::string::npos);
    EXPECT_EQ(page.find("TK-secret-123"), std::string::npos);
    // The typed key was discarded with the rest of the form, so the state still describes the
    // stored key.
    EXPECT_NE(page.find(R"(id="tokenkey-state"><span class="set">)"), std::string::npos);
  }
  // The pages of a good record carry no marks.
  auto res = cli_->Get("/config");
  ASSERT_TRUE(res);
  // The closing quote ties the search to the end of an attribute value, so a bare mention of the
  // class name elsewhere would not count.
  EXPECT_EQ(res->body.find("fielderror\""), std::string::npos);
}

TEST_F(SettingsPagesTest, FieldsAreConvertedAndSavedAsPosted) {
  // The values are percent-encoded where a form would encode them: "%2B7" arrives as "+7" and is
  // read as 7, "007" is read as 7 too, and "a%26b%3Cc" becomes "a&b<c" instead of ending the field
  // at the ampersand.
  auto res = post(
      "webport=8080&serverport=65535&rserverport=1&registerurl=http%3A%2F%2Fr.example%2F"
      "&terminaltype=99&version=first&version=second&tokenid=a%26b%3Cc&transtimeout=%2B7&checkport="
      "007");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  config::Config c = saved();
  EXPECT_EQ(c.WebPort, 8080);
  EXPECT_EQ(c.ServerPort, 65535);
  EXPECT_EQ(c.RM.RServerPort, 1);
  // The slash is kept in the file. Trimming belongs to loading, which is why the page further down
  // shows the same URL without it.
  EXPECT_EQ(c.RegisterUrl, "http://r.example/");
  // The posted terminal type is stored even though loading replaces it by the one of the host
  // system.
  EXPECT_EQ(c.TerminalType, "99");
  EXPECT_EQ(c.Version, "first");
  EXPECT_EQ(c.TokenID, "a&b<c");
  EXPECT_EQ(c.TransTimeout, 7);
  EXPECT_EQ(c.CheckPort, 7);
  EXPECT_NE(file().find(R"("tokenid":"a\u0026b\u003cc")"), std::string::npos);
  EXPECT_EQ(c.Frequency, 0);
  // The reloaded record on the page: URL trimmed, terminal type by host system.
  EXPECT_NE(res->body.find(R"(value="http://r.example")"), std::string::npos);
  EXPECT_NE(res->body.find(R"(name="terminaltype" type="text" value="27")"), std::string::npos);
}

TEST_F(SettingsPagesTest, OnlyTheBodyIsRead) {
  // version stands only in the query and must stay empty, while tokenid stands in both places and
  // must come from the body.
  auto res = cli_->Post("/updateConf?version=fromquery&tokenid=fromquery",
                        std::string("tokenid=frombody&") + kSettingsNumbers, kForm);
  ASSERT_TRUE(res);
  EXPECT_EQ(saved().Version, "");
  EXPECT_EQ(saved().TokenID, "frombody");
}

TEST_F(SettingsPagesTest, MultipartFormIsRead) {
  // PostForm takes parts instead of a body string, so the six numbers a save insists on are listed
  // here, each with a value in range.
  std::vector<testsupport::FormPart> items = {
      {"version", "mp-1", "", ""},  {"serverport", "4321", "", ""}, {"yqport", "1", "", ""},
      {"webport", "2", "", ""},     {"checkport", "3", "", ""},     {"rserverport", "4", "", ""},
      {"transtimeout", "5", "", ""}};
  auto res = cli_->PostForm("/updateConf", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(saved().Version, "mp-1");
  EXPECT_EQ(saved().ServerPort, 4321);
}

TEST_F(SettingsPagesTest, SecretsPostedEmptyAreKept) {
  // Empty and absent are different things: a secret posted empty keeps the stored one, while a
  // missing key stores empty text. The last row posts neither secret and so loses both.
  struct Case {
    std::string body;
    std::string wantKey, wantPw;
  } cases[] = {
      {"tokenkey=&rpassword=", "TK-secret-123", "RP-secret-456"},
      {"tokenkey=new-key&rpassword=", "new-key", "RP-secret-456"},
      {"tokenkey=&rpassword=new-pw", "TK-secret-123", "new-pw"},
      {"version=1", "", ""},  // absent: empty text
  };
  for (const auto& tc : cases) {
    storeFirstRecord();  // each row starts from the same stored secrets
    auto res = post(tc.body);
    ASSERT_TRUE(res) << tc.body;
    EXPECT_EQ(res->status, 200) << tc.body;
    EXPECT_EQ(saved().TokenKey, tc.wantKey) << tc.body;
    EXPECT_EQ(saved().RM.RPassWord, tc.wantPw) << tc.body;
    // An accepted secret is not echoed either, although the reply shows the record just saved.
    EXPECT_EQ(res->body.find("new-key"), std::string::npos) << tc.body;
    EXPECT_EQ(res->body.find("new-pw"), std::string::npos) << tc.body;
  }
}

TEST_F(SettingsPagesTest, SavesFromOtherOriginsAreRefused) {
  std::string self = "http://" + web_->host();
  struct Case {
    const char* name;
    testsupport::Headers headers;
    int want;
  } cases[] = {
      {"no origin, no referer", {}, 200},
      {"same origin", {{"Origin", self}}, 200},
      {"same origin, other case",
       {{"Origin", "HTTP://127.0.0.1:" + std::to_string(web_->port())}},
       200},
      {"same referer", {{"Referer", self + "/config?x=1"}}, 200},
      {"other port", {{"Origin", "http://127.0.0.1:1"}}, 403},
      {"other host", {{"Origin", "http://evil.example:" + std::to_string(web_->port())}}, 403},
      {"localhost is another origin",
       {{"Origin", "http://localhost:" + std::to_string(web_->port())}},
       403},
      {"opaque origin", {{"Origin", "null"}}, 403},
      {"default port", {{"Origin", "http://127.0.0.1"}}, 403},
      {"referer of another site", {{"Referer", "http://evil.example/page"}}, 403},
      {"referer with user info", {{"Referer", "http://" + web_->host() + "@evil.example/"}}, 403},
      {"origin wins over referer",
       {{"Origin", "http://evil.example"}, {"Referer", self + "/"}},
       403},
  };
  for (const auto& tc : cases) {
    std::string before = file();
    // The row's name becomes the version, so each accepted save stores a value that no earlier row
    // left behind.
    auto res = post("version=changed-" + std::string(tc.name), tc.headers);
    ASSERT_TRUE(res) << tc.name;
    EXPECT_EQ(res->status, tc.want) << tc.name;
    if (tc.want == 403) {
      EXPECT_EQ(file(), before) << tc.name;
    } else {
      EXPECT_EQ(saved().Version, "changed-" + std::string(tc.name)) << tc.name;
    }
  }
}

TEST_F(SettingsPagesTest, PagesCannotBeReadByOtherOrigins) {
  std::string self = "http://" + web_->host();
  // Reading is judged by Origin alone. A foreign Referer, which stops a save, passes here, so
  // links from other sites to the pages keep working.
  struct Case {
    testsupport::Headers headers;
    int want;
  } cases[] = {
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", self}}, 200},
      // A link followed from another page is a navigation the other page cannot read.
      {{{"Referer", "http://portal.example/"}}, 200},
  };
  for (const auto& tc : cases) {
    for (const char* path : {"/", "/config", "/check"}) {
      auto res = cli_->Get(path, tc.headers);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, tc.want) << path << " " << tc.headers.begin()->second;
      if (tc.want == 403) {
        // The address comes from the first record and stands on every settings page, so its
        // absence shows that no settings came with the refusal.
        EXPECT_EQ(res->body.find("10.9.8.7"), std::string::npos);
      }
    }
  }
}

TEST_F(SettingsPagesTest, SettingsRoutesAnswerOnlyForIpLiteralsAndLocalhost) {
  std::string port = std::to_string(web_->port());
  // A foreign name can resolve to this computer, so the Host text itself must be an IP literal or
  // localhost. The refused rows come close to that: names that merely begin with an allowed one,
  // the short form 127.1, an unclosed bracket, an empty port, and 99999, above the highest port
  // 65535.
  struct Case {
    std::string host;
    bool allowed;
    bool ownPage = true;  // a page served under that Host is one of this computer's
  } cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost", true},
      {"[::1]:" + port, true},
      // Answered, but a page served under a LAN address is no page of this computer.
      {"192.168.1.20", true, false},
      {"evil.example:" + port, false},
      {"127.0.0.1.nip.io:" + port, false},
      {"localhost.evil.example", false},
      {"127.1:" + port, false},
      {"[::1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:99999", false},
  };
  for (const auto& tc : cases) {
    testsupport::Headers h = {{"Host", tc.host}};
    for (const char* path : {"/", "/config", "/check"}) {
      auto res = cli_->Get(path, h);
      ASSERT_TRUE(res) << tc.host << path;
      EXPECT_EQ(res->status, tc.allowed ? 200 : 403) << tc.host << path;
      if (!tc.allowed) {
        EXPECT_EQ(res->body.find("10.9.8.7"), std::string::npos);
      }
    }
    std::string before = file();
    // Same-origin as far as the page can tell: only the Host check stops this one.
    h.emplace_back("Origin", "http://" + tc.host);
    auto res = post("version=rebound", h);
    ASSERT_TRUE(res) << tc.host;
    // "&&" binds before "?", so both flags are needed for 200. The LAN address passes for reading
    // and is refused for saving, because its Origin is not one of this computer's own pages.
    EXPECT_EQ(res->status, tc.allowed && tc.ownPage ? 200 : 403) << tc.host;
    if (!tc.allowed) {
      EXPECT_EQ(file(), before) << tc.host;
    }
  }
}

// config.json cannot be replaced (here a directory stands in its place): the save says so on the
// page with 500, in the log at error level, and the record in use stays as it was.
TEST_F(SettingsPagesTest, WriteFailureAnswersAnErrorPageNamingTheFile) {
  // The directory is given a child so that it is not empty, which keeps it from being replaced or
  // removed as an empty one could be.
  std::filesystem::remove(configPath());
  testsupport::MakeDirs(configPath() + "/occupied");
  // Loads with no readable file in place, so the record in use has the default port 30222, which
  // the check at the end expects.
  config::LoadConfig();
  testsupport::LogCapture log;
  testsupport::OutputCapture out;
  // The posted port differs from the one in use, so a record changed in spite of the failed write
  // would show.
  auto res = post("serverport=1");
  std::string printed = out.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("<title>配置未保存</title>"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("<code id=\"file\">" + configPath() + "</code>"), std::string::npos)
      << res->body;
  EXPECT_NE(res->body.find("Is a directory"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find(R"(href="/config")"), std::string::npos);
  EXPECT_NE(printed.find("Error writing JSON to file: "), std::string::npos) << printed;
  // Exactly one log line with the path and the system's reason: the failure is neither lost nor
  // reported twice.
  std::vector<std::string> errors = log.Grep("ERROR - 保存配置失败 " + configPath() + ": ");
  ASSERT_EQ(errors.size(), 1u) << log.Text();
  EXPECT_NE(errors[0].find("Is a directory"), std::string::npos) << errors[0];
  EXPECT_EQ(config::AppConfig()->ServerPort, 30222);
  // The failed save must not have cleared away what stood at the path.
  EXPECT_TRUE(std::filesystem::is_directory(configPath() + "/occupied"));
}

TEST_F(SettingsPagesTest, BadInputIsSavedAsAFileThatParses) {
  const char* bodies[] = {
      "version=%FF%FE%E4&tokenid=%00%01",    // invalid UTF-8 and control characters
      "%zz=1&&=&version=%&serverport=%2B1",  // malformed escapes and pairs
      "version",                             // a key without "="
  };
  for (const char* body : bodies) {
    auto res = post(body);
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 200) << body;
    config::Config c = saved();
    EXPECT_EQ(c.Frequency, 0) << body;
  }
  // A long field is saved whole; a body beyond the router's limit is refused and changes nothing.
  auto res = post("version=" + std::string(64 * 1024, 'x'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(saved().Version, std::string(64 * 1024, 'x'));
  std::string before = file();
  res = post("version=" + std::string(http::Limits().bodyBytes, 'y'));
  // The router may answer 413 and close before the client has sent everything.
  if (res) {
    EXPECT_EQ(res->status, 413);
  }
  EXPECT_EQ(file(), before);
  ASSERT_TRUE(cli_->Get("/config"));
}

}  // namespace
}  // namespace server
