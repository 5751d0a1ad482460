// The launch listener's other routes: the installed client's version, the video player's
// environment, liveness and the MAC address, and the methods each route takes.
#include "launch_api_fixture.h"

namespace {

using launchapitest::ElementsAre;
using launchapitest::envelope;
using launchapitest::HasSubstr;
using launchapitest::IsEmpty;
using launchapitest::kSuccess;
using launchapitest::LaunchApiTest;
using launchapitest::Not;
using launchapitest::RecordedCalls;
using launchapitest::SizeIs;
using launchapitest::WriteRecorder;

TEST_F(LaunchApiTest, VersionOfTheInstalledClient) {
  struct Case {
    std::string name;
    std::optional<std::string> os;
    std::optional<std::string> file;  // package.json content; nullopt: no file
    bool directory;                   // package.json is a directory: cannot be read
    std::string reply;                // empty: no reply at all
  } cases[] = {
      {"missing", std::nullopt, std::nullopt, false,
       envelope(R"({"code":-1,"text":"客户端未安装"})")},
      {"version", std::nullopt, R"({"name":"x","version":"2.3.1"})", false,
       envelope(R"({"code":1,"text":"success","version":"2.3.1"})")},
      {"key case", std::nullopt, R"({"Version":"1.0.0"})", false,
       envelope(R"({"code":1,"text":"success","version":"1.0.0"})")},
      {"no version member", std::nullopt, R"({"name":"x"})", false,
       envelope(R"({"code":1,"text":"success","version":""})")},
      {"unreadable", std::nullopt, std::nullopt, true, ""},
      {"windows path", "windows", R"({"version":"9.9"})", false,
       envelope(R"({"code":1,"text":"success","version":"9.9"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir prefix;
    util::SetClientPathPrefixForTesting(prefix.path());
    util::SetOsNameForTesting(c.os);
    std::string file = business::meeting_client::VersionFileFor(c.os == "windows");
    testsupport::MakeDirs(util::DirName(file));
    if (c.file) testsupport::WriteFile(file, *c.file);
    if (c.directory) testsupport::MakeDirs(file);
    auto res = Post("/getVersion", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.reply);
  }
}

TEST_F(LaunchApiTest, VersionFileThatDoesNotParseIsReportedWithTheReadersText) {
  struct Case {
    std::string content, error;  // the error needs no escaping inside a JSON string
  } cases[] = {
      {"not json",
       "json: parse error at line 1, column 2: syntax error while parsing value - invalid literal"},
      {R"({"version":5})", "json: cannot unmarshal number 5 into field version of type string"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::string file = business::meeting_client::VersionFileFor(false);
    testsupport::MakeDirs(util::DirName(file));
    testsupport::WriteFile(file, c.content);
    auto res = Post("/getVersion", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, envelope(R"({"code":-1,"text":")" + c.error + R"("})"));
    EXPECT_THAT(log_.Grep("Error unmarshalling JSON: "), Not(IsEmpty()));
  }
}

// The reply to an unchanged version file is kept; each way an update changes the file must still
// show in the next reply, and a file that does not decode is reported every time.
TEST_F(LaunchApiTest, VersionReplyFollowsTheFileAcrossUpdates) {
  const std::string kBroken =
      R"({"code":-1,"text":"json: cannot unmarshal number 5 into field version of type string"})";
  struct Step {
    std::string name;
    std::string write;      // new content; empty: the file stays as it is
    bool renamedIntoPlace;  // written beside and renamed over, as an installer does
    std::string custom;     // the reply's custom part
  } steps[] = {
      {"first read", R"({"version":"1.0"})", false,
       R"({"code":1,"text":"success","version":"1.0"})"},
      {"unchanged", "", false, R"({"code":1,"text":"success","version":"1.0"})"},
      {"renamed, same size", R"({"version":"2.0"})", true,
       R"({"code":1,"text":"success","version":"2.0"})"},
      {"rewritten in place", R"({"version":"3.0.1"})", false,
       R"({"code":1,"text":"success","version":"3.0.1"})"},
      {"broken", R"({"version":5})", false, kBroken},
      {"still broken", "", false, kBroken},
      {"mended", R"({"version":"4"})", true, R"({"code":1,"text":"success","version":"4"})"},
  };
  std::string file = business::meeting_client::VersionFileFor(false);
  testsupport::MakeDirs(util::DirName(file));
  size_t reported = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.renamedIntoPlace) {
      testsupport::WriteFile(file + ".new", step.write);
      ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
    } else if (!step.write.empty()) {
      testsupport::WriteFile(file, step.write);
    }
    auto res = Post("/getVersion", "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, envelope(step.custom));
    size_t now = log_.Grep("Error unmarshalling JSON: ").size();
    EXPECT_EQ(now, reported + (step.custom == kBroken ? 1 : 0));
    reported = now;
  }
}

TEST_F(LaunchApiTest, EnterEnvironmentPassesTheListAsArgumentsWithoutAShell) {
  std::string player = business::meeting_client::VideoPlayerFor(false);
  WriteRecorder(player);
  testsupport::OutputCapture capture;
  auto res = Post("/EnterEnvironment", R"(["a","b c","; touch /tmp/x","-rf"])",
                  "application/json; charset=utf-8");
  std::string out = capture.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kSuccess);
  EXPECT_THAT(out, HasSubstr("application/json\n"));
  EXPECT_THAT(out, HasSubstr("[a b c ; touch /tmp/x -rf]\n"));
  EXPECT_THAT(WaitCalls(player, 1), ElementsAre("[a][b c][; touch /tmp/x][-rf]"));

  util::SetOsNameForTesting("darwin");
  std::string windowsPlayer = business::meeting_client::VideoPlayerFor(true);
  WriteRecorder(windowsPlayer);
  res = Post("/EnterEnvironment", R"(["x"])");
  ASSERT_TRUE(res);
  EXPECT_THAT(WaitCalls(windowsPlayer, 1), ElementsAre("[x]"));
}

TEST_F(LaunchApiTest, EnterEnvironmentRefusesWhatIsNotAListOfTexts) {
  std::string player = business::meeting_client::VideoPlayerFor(false);
  WriteRecorder(player);
  for (const std::string body : {"", "[1]", R"({"a":"b"})", "a,b", "[\"a\""}) {
    SCOPED_TRACE(body);
    auto res = Post("/EnterEnvironment", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_THAT(res->body, HasSubstr(R"({"custom":{"code":1,"err":")"));
    EXPECT_THAT(res->body, HasSubstr(R"(","text":"success"})"));
    if (body.empty()) {
      EXPECT_THAT(res->body, HasSubstr(R"("err":"EOF")"));
    }
  }
  EXPECT_THAT(RecordedCalls(player), IsEmpty());
}

TEST_F(LaunchApiTest, EnterEnvironmentAnswersSuccessEvenWhenThePlayerIsMissing) {
  auto res = Post("/EnterEnvironment", R"(["a"])");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kSuccess);
}

TEST_F(LaunchApiTest, LivenessAndMacAddress) {
  auto res = cli_->Get("/test?probe=1");
  ASSERT_TRUE(res);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      res->body, m,
      std::regex(
          R"(\{"custom":\{"code":1,"now":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d","text":"success"\},"status":\{"code":200,"text":"success"\}\})")))
      << res->body;
  EXPECT_THAT(log_.Grep("INFO - GET /test?probe=1"), SizeIs(1));

  res = cli_->Get("/pcmac");
  ASSERT_TRUE(res);
  std::string mac = util::GetMacAddress();
  EXPECT_EQ(res->body, mac.empty()
                           ? envelope(R"({"code":-1,"text":"未获取到物理地址"})")
                           : envelope(R"({"code":1,"mac":")" + mac + R"(","text":"success"})"));
}

TEST_F(LaunchApiTest, LaunchRoutesArePostOnly) {
  for (const char* path : {"/OpenNewClient", "/OpenJGClient", "/getVersion"}) {
    auto res = cli_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "404 page not found");
  }
}

}  // namespace
