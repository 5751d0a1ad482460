// The settings pages in a real browser: headless Chromium driven through chromedriver's WebDriver
// protocol, all on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "config/config_loader.h"
#include "console_fixture.h"
#include "server/listener.h"
#include "server/video_bridge.h"
#include "server/web_console.h"
#include "status/agent_state.h"
#include "status/testing.h"
#include "support/admin_account.h"
#include "support/http_client.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/base64.h"
#include "util/json.h"
#include "util/mac.h"
#include "util/testing.h"

// Drives the settings and status pages end to end: a test serves real routers on loopback, starts
// chromedriver, opens a headless Chromium session and checks what the rendered pages hold. The
// helpers of Browser turn into WebDriver requests that pass through call(), which records a test
// failure for a bad answer and hands back the reply's value member. Open() has to succeed before
// the page helpers are used, because their paths carry its session id, and SignIn() has to come
// before a page that asks for a login. Configuration and installation root are process-wide, so
// the tests set them up before a router serves anything.
extern char** environ;

namespace server {
namespace {

using util::json::Json;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromedriver = "/usr/bin/chromedriver";
// WebDriver returns an element reference as an object with this fixed key; its value is the id
// that goes into later /element/<id>/ paths.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

std::string decodeBase64(const std::string& in) {
  std::string out;
  return util::DecodeBase64(in, &out) ? out : "";
}

// One chromedriver process and one browser session.
class Browser {
 public:
  Browser() : port_(testsupport::FreePort()) {
    std::string portArg = "--port=" + std::to_string(port_);
    std::string logArg = "--log-path=" + (dir_ / "chromedriver.log");
    // posix_spawn wants mutable, null-terminated arguments. The pointers refer into portArg and
    // logArg, which therefore have to stay alive until the call returns.
    char* argv[] = {const_cast<char*>(kChromedriver), portArg.data(),
                    const_cast<char*>("--allowed-ips=127.0.0.1"), logArg.data(), nullptr};
    // posix_spawn reports failure through its return value. Setting pid_ back to -1 then makes
    // Open() give up and keeps the destructor from signalling a process that was not started.
    if (::posix_spawn(&pid_, kChromedriver, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    http_ = std::make_unique<testsupport::HttpClient>(port_);
    // Starting Chromium and loading a page both happen inside a single request, so an answer may
    // take far longer than an ordinary HTTP reply.
    http_->SetTimeout(std::chrono::seconds(60));
  }
  ~Browser() {
    // The session is deleted while chromedriver still runs, so that it can close its Chromium;
    // after SIGTERM nobody would answer this request.
    if (!session_.empty()) http_->Delete(("/session/" + session_).c_str());
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and holds back the removal of dir_, with the log and profile in
      // it, until chromedriver has exited.
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }

  bool Open() {
    if (pid_ <= 0) return false;
    // A fresh chromedriver needs a moment before it listens, so its status path is polled until
    // there is an answer of some kind.
    if (!testsupport::WaitFor([&] { return static_cast<bool>(http_->Get("/status")); })) {
      return false;
    }
    // Chromium refuses to run as root with its sandbox on, hence --no-sandbox, and
    // --disable-dev-shm-usage avoids the small /dev/shm of containers. The profile lies in the
    // temporary directory, so no cookies or settings carry over between sessions.
    Json args = Json::array({"--headless", "--no-sandbox", "--disable-gpu",
                             "--disable-dev-shm-usage", "--disable-background-networking",
                             "--disable-component-update", "--disable-sync", "--no-first-run",
                             "--window-size=1000,1500", "--user-data-dir=" + (dir_ / "profile")});
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"browserName", "chrome"},
                     {"goog:chromeOptions", {{"binary", kChromium}, {"args", args}}}}}}}};
    Json v = call("POST", "/session", caps);
    if (!v.is_object() || !v.contains("sessionId")) return false;
    // From here on path() gives usable addresses and the destructor has a session to delete.
    session_ = v["sessionId"].get<std::string>();
    return true;
  }

  // With the default page load strategy the request returns after the page has loaded, so the next
  // helper can read elements straight away.
  void Go(const std::string& url) { call("POST", path("/url"), {{"url", url}}); }
  // Sends an Authorization header with every request from now on (through DevTools), as a
  // browser does once the person has answered the login prompt.
  void SignIn(const std::string& authorization) {
    // The extra headers belong to the DevTools Network domain, which is enabled first.
    cdp("Network.enable", Json::object());
    cdp("Network.setExtraHTTPHeaders", {{"headers", {{"Authorization", authorization}}}});
  }
  std::string Url() { return call("GET", path("/url")).get<std::string>(); }
  // Gives the element's id, or an empty string when the selector matches nothing; call() has by
  // then recorded the failure. The other helpers look the element up again on each use, because an
  // id is not valid after a new page has loaded.
  std::string Element(const std::string& css) {
    Json v = call("POST", path("/element"), {{"using", "css selector"}, {"value", css}});
    return v.is_object() && v.contains(kElementKey) ? v[kElementKey].get<std::string>() : "";
  }
  std::string Value(const std::string& css) {
    Json v = call("GET", path("/element/" + Element(css) + "/property/value"));
    return v.is_string() ? v.get<std::string>() : "<none>";
  }
  std::string Attribute(const std::string& css, const std::string& name) {
    Json v = call("GET", path("/element/" + Element(css) + "/attribute/" + name));
    return v.is_string() ? v.get<std::string>() : "<none>";
  }
  // WebDriver gives the text as rendered, so hidden text is left out.
  std::string Text(const std::string& css) {
    Json v = call("GET", path("/element/" + Element(css) + "/text"));
    return v.is_string() ? v.get<std::string>() : "<none>";
  }
  void Type(const std::string& css, const std::string& text) {
    std::string id = Element(css);
    // Sending keys appends to what the field holds, so the old value is cleared first. The empty
    // object is needed because WebDriver wants a JSON object as the body of a POST.
    call("POST", path("/element/" + id + "/clear"), Json::object());
    call("POST", path("/element/" + id + "/value"), {{"text", text}});
  }
  void Click(const std::string& css) {
    call("POST", path("/element/" + Element(css) + "/click"), Json::object());
  }
  std::string Script(const std::string& script) {
    Json v = call("POST", path("/execute/sync"), {{"script", script}, {"args", Json::array()}});
    // A script result that is not a string comes back as its JSON text, for example 3 as "3".
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  std::string Screenshot() {
    Json v = call("GET", path("/screenshot"));
    return v.is_string() ? decodeBase64(v.get<std::string>()) : "";
  }

 private:
  std::string path(const std::string& p) const { return "/session/" + session_ + p; }
  void cdp(const std::string& cmd, const Json& params) {
    call("POST", path("/goog/cdp/execute"), {{"cmd", cmd}, {"params", params}});
  }

  // Sends GET for "GET" and POST for other methods. Failures are recorded without stopping the
  // test, and the caller gets null or the error's value, so callers check the type before reading
  // it.
  Json call(const std::string& method, const std::string& p, const Json& body = nullptr) {
    testsupport::HttpResult res = method == "GET"
                                      ? http_->Get(p.c_str())
                                      : http_->Post(p.c_str(), body.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << method << " " << p << ": no answer from chromedriver";
      return nullptr;
    }
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // object and so ends as null below.
    Json doc = Json::parse(res->body, nullptr, false);
    if (res->status != 200) {
      ADD_FAILURE() << method << " " << p << ": " << res->status << " " << res->body.substr(0, 500);
    }
    // WebDriver wraps results and errors alike in "value". A lookup that finds nothing therefore
    // yields an error object without kElementKey, which Element() turns into an empty string.
    return doc.is_object() && doc.contains("value") ? doc["value"] : Json();
  }

  testsupport::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
  std::unique_ptr<testsupport::HttpClient> http_;
  std::string session_;
};

TEST(BrowserTest, ShowEditAndSaveTheSettings) {
  if (::access(kChromium, X_OK) != 0 || ::access(kChromedriver, X_OK) != 0) {
    GTEST_SKIP() << "chromium or chromedriver is not installed";
  }
  testsupport::ScopedOverride os(util::SetOsNameForTesting, "linux");
  consoletest::InstallRoot root;
  testsupport::WriteFile(
      root / "config.json",
      R"({"serverport":31000,"yqport":31001,"webport":31002,"registerurl":"http://reg.example/r/",)"
      R"("version":"1.0","tokenid":"tid-7","tokenkey":"TK-secret-key",)"
      R"("RM":{"rserverip":"10.0.0.5","rserverport":5672,"rusername":"mq","rpassword":"RP-secret-pw"},)"
      R"("transferurl":"http://relay.example/rest/x","transtimeout":300,"allowheaders":"A, B",)"
      R"("trustedhosts":"other.example"})",
      0644);
  config::LoadConfig();
  auto r = NewListenerRouter();
  ASSERT_TRUE(SetUpWeb(*r).ok());
  consoletest::Served web(std::move(r));

  Browser b;
  ASSERT_TRUE(b.Open()) << "chromedriver did not give a session";
  std::string base = "http://" + web.host();
  b.SignIn(testsupport::TestAdmin().Authorization());
  b.Go(base + "/config");

  // The page shows the configuration, and no secret.
  EXPECT_EQ(b.Value("#serverport"), "31000");
  EXPECT_EQ(b.Value("#registerurl"), "http://reg.example/r");
  EXPECT_EQ(b.Value("#rserverip"), "10.0.0.5");
  EXPECT_EQ(b.Value("#allowheaders"), "A, B");
  EXPECT_EQ(b.Value("#trustedhosts"), "other.example");
  EXPECT_EQ(b.Value("#tokenkey"), "");
  EXPECT_EQ(b.Value("#rpassword"), "");
  EXPECT_EQ(b.Attribute("#tokenkey", "type"), "password");
  EXPECT_NE(b.Text("#tokenkey-state").find("已设置"), std::string::npos);
  EXPECT_EQ(b.Text("#mac"), util::GetMacAddress());
  std::string source = b.Script("return document.documentElement.outerHTML");
  EXPECT_EQ(source.find("secret"), std::string::npos);

  // Change a value and one secret; leave the other secret empty so it is kept.
  b.Type("#serverport", "31999");
  b.Type("#tokenkey", "new-token-key");
  b.Type("#version", "2.5 <beta>");
  b.Click("#save");
  ASSERT_TRUE(testsupport::WaitFor([&] { return b.Url() == base + "/updateConf"; })) << b.Url();

  std::string file = testsupport::ReadFile(root / "config.json");
  EXPECT_EQ(
      file,
      R"({"serverport":31999,"yqport":31001,"webport":31002,"checkport":40224,)"
      R"("registerurl":"http://reg.example/r","frequency":0,"version":"2.5 \u003cbeta\u003e",)"
      R"("uploadurl":"","mac":")" +
          util::GetMacAddress() +
          R"(","terminaltype":"27","tokenid":"tid-7","tokenkey":"new-token-key",)"
          R"("RM":{"rserverip":"10.0.0.5","rserverport":5672,"rusername":"mq",)"
          R"("rpassword":"RP-secret-pw","rqueuename":""},)"
          R"("transferurl":"http://relay.example/rest/x","transtimeout":300,)"
          R"("allowheaders":"A, B","trustedhosts":"other.example","listenhost":"",)"
          R"("admingroup":"sudo","updatekey":""})");
  struct stat st {};
  ASSERT_EQ(::stat((root / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The page is rendered again from the reloaded record, and says so above the form.
  EXPECT_EQ(b.Text("#saved"), "已保存");
  EXPECT_EQ(b.Script("return document.querySelector('#saved').nextElementSibling.id"), "settings");
  EXPECT_EQ(b.Value("#serverport"), "31999");
  EXPECT_EQ(b.Value("#version"), "2.5 <beta>");
  EXPECT_EQ(b.Value("#tokenkey"), "");
  EXPECT_NE(b.Text("#tokenkey-state").find("已设置"), std::string::npos);
  source = b.Script("return document.documentElement.outerHTML");
  EXPECT_EQ(source.find("new-token-key"), std::string::npos);
  EXPECT_EQ(source.find("secret"), std::string::npos);

  std::string png = b.Screenshot();
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  std::filesystem::create_directories(testsupport::BuildDir() + "/artifacts");
  std::ofstream(testsupport::BuildDir() + "/artifacts/settings.png", std::ios::binary) << png;

  // The check page shows the saved record read-only.
  b.Go(base + "/check");
  EXPECT_EQ(b.Text("#serverport"), "31999");
  EXPECT_EQ(b.Text("#tokenkey"), "已设置");
  std::ofstream(testsupport::BuildDir() + "/artifacts/check.png", std::ios::binary)
      << b.Screenshot();
}

// The status page as a browser shows it: the listeners' ports as they were served, and the link
// back to the settings pages.
TEST(BrowserTest, StatusPageShowsTheListeners) {
  if (::access(kChromium, X_OK) != 0 || ::access(kChromedriver, X_OK) != 0) {
    GTEST_SKIP() << "chromium or chromedriver is not installed";
  }
  consoletest::InstallRoot root;
  config::LoadConfig();
  testsupport::ScopedOverride state(status::ResetForTesting);
  testsupport::ScopedOverride host(util::SetListenHostForTesting, "127.0.0.1");
  auto web = NewListenerRouter();
  ASSERT_TRUE(SetUpWeb(*web).ok());
  auto video = NewListenerRouter();
  RegisterVideoRoutes(*video);
  int webPort = testsupport::FreePort();
  int videoPort = testsupport::FreePort();
  std::thread webThread([&] { (void)Serve(*web, webPort, "webconsole"); });
  std::thread videoThread([&] { (void)Serve(*video, videoPort, "videobridge"); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return web->IsRunning() && video->IsRunning(); }));

  Browser b;
  ASSERT_TRUE(b.Open()) << "chromedriver did not give a session";
  // The status page asks for nothing; the settings page it links to does.
  b.Go("http://127.0.0.1:" + std::to_string(webPort) + "/status");
  EXPECT_EQ(b.Script("return Array.from(document.querySelectorAll('#listeners td.port'))"
                     ".map(e => e.textContent).join(',')"),
            std::to_string(videoPort) + "," + std::to_string(webPort));
  EXPECT_EQ(b.Text("#broker"), "未启用");
  EXPECT_EQ(b.Text("#config"), "未找到配置文件，使用默认值");
  EXPECT_EQ(b.Script("return Array.from(document.querySelectorAll('#listeners td.state'))"
                     ".map(e => e.textContent).join(',')"),
            "监听中,监听中");
  EXPECT_EQ(b.Text("nav a.current"), "运行状态");
  std::ofstream(testsupport::BuildDir() + "/artifacts/status.png", std::ios::binary)
      << b.Screenshot();
  // Signed in as an account outside the administrators' group, the settings page is the refusal
  // page: who may sign in, how to leave. (A 401 would hold the headless browser at its prompt.)
  const std::string admin = testsupport::TestAdmin().Authorization();
  testsupport::ThrowawayAccount outsider('b');
  b.SignIn(outsider.Authorization());
  b.Go("http://127.0.0.1:" + std::to_string(webPort) + "/config");
  EXPECT_EQ(b.Text("#reason"), "此账户不能使用设置页面");
  EXPECT_NE(b.Text("#who").find("root，或 sudo 组的成员"), std::string::npos) << b.Text("#who");
  EXPECT_NE(b.Text("#leave").find("关闭浏览器"), std::string::npos);
  std::ofstream(testsupport::BuildDir() + "/artifacts/denied.png", std::ios::binary)
      << b.Screenshot();
  b.Go("http://127.0.0.1:" + std::to_string(webPort) + "/status");
  b.SignIn(admin);
  b.Click("nav a[href='/check']");
  EXPECT_TRUE(testsupport::WaitFor([&] { return b.Url().find("/check") != std::string::npos; }));
  EXPECT_TRUE(testsupport::WaitFor([&] {
    return b.Script("return document.querySelector('#serverport') ? 'shown' : ''") == "shown";
  }));

  web->Stop();
  video->Stop();
  webThread.join();
  videoThread.join();
}

}  // namespace
}  // namespace server
