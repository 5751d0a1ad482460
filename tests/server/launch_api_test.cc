// The client-launch API over a real loopback listener, with the meeting client, its video player
// and pactl replaced by recording stand-ins.
#include "launch_api_fixture.h"

namespace {

using launchapitest::Each;
using launchapitest::envelope;
using launchapitest::HasSubstr;
using launchapitest::IsEmpty;
using launchapitest::kPassword;
using launchapitest::kSuccess;
using launchapitest::LaunchApiTest;
using launchapitest::launchBody;
using launchapitest::MatchesRegex;
using launchapitest::Not;
using launchapitest::RecordedCalls;
using launchapitest::SizeIs;
using launchapitest::WriteRecorder;

TEST_F(LaunchApiTest, PageAddressFromEveryShapeOfPlatformAddress) {
  const std::string judge = "/pages/communication/judge_page/judge_monitor.html";
  const std::string supervise = "/pages/communication/supervise_page/supervise_monitor.html";
  // The platform value is the last part of the query, so a case completes its expected page by
  // appending that value.
  const std::string q = std::string("?userguid=U1&password=") + kPassword + "&roomid=R1&platform=";
  struct Case {
    // The address is cut at its separators, not parsed as a query. For "?clienttype=P&lang=zh" the
    // text between the first and second equals sign is taken, which gives "P&lang". With no equals
    // sign, or with a second question mark, the address itself is opened as the page.
    std::string name, route, serverip, page;
    // Whether the request logs that clienttype is absent; such a request still starts the client
    // and answers success.
    bool clientTypeError;
  } cases[] = {
      {"evaluator", "/OpenNewClient", "http://p:8080?clienttype=P",
       "http://p:8080" + judge + q + "P", false},
      {"evaluator alias", "/OpenPWClient", "http://p?clienttype=P", "http://p" + judge + q + "P",
       false},
      {"supervisor", "/OpenJGClient", "http://p:8080?clienttype=P",
       "http://p:8080" + supervise + q + "P", false},
      {"supervisor alias", "/OpenJGNewClient", "http://p?clienttype=P",
       "http://p" + supervise + q + "P", false},
      {"no question mark", "/OpenNewClient", "http://p:8080", "http://p:8080" + judge + q, true},
      {"no equals sign", "/OpenNewClient", "http://p?clienttype", "http://p?clienttype", true},
      {"value runs to the next equals", "/OpenNewClient", "http://p?clienttype=P&lang=zh",
       "http://p" + judge + q + "P&lang", false},
      {"second question mark", "/OpenNewClient", "http://p?x?clienttype=P",
       "http://p?x?clienttype=P", true},
      {"spaces and quotes go in unchanged", "/OpenNewClient", "http://p?clienttype=a b'\"",
       "http://p" + judge + q + "a b'\"", false},
  };
  WriteRecorder(ClientProgram());
  // Records pile up over the cases, so the number of starts so far tells which record to wait for.
  size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log also grows from case to case, so the check below compares against the count before
    // this request.
    size_t errorsBefore = log_.Grep("传入的地址参数中未包含clienttype").size();
    auto res = Post(c.route, launchBody(c.serverip));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, kSuccess);
    EXPECT_EQ(res->Header("Content-Type"), "application/json; charset=utf-8");

    auto recorded = WaitCalls(ClientProgram(), ++calls);
    ASSERT_THAT(recorded, SizeIs(calls));
    // The recorder puts each argument in brackets: the page, "true", "false" and an empty fourth
    // argument.
    EXPECT_EQ(recorded.back(), "[" + c.page + "][true][false][]");
    // The address is kept as it was sent, query included, and not as the page built from it.
    EXPECT_EQ(UpdateUrlText(), c.serverip);
    EXPECT_EQ(server::CurrentPlatformAddress(), c.serverip);

    EXPECT_THAT(log_.Grep("视频会议参数:" + c.serverip + " R1 U1 ******"), Not(IsEmpty()));
    std::string masked = c.page;
    // Pages that are the bare address carry no password, so there may be nothing to mask.
    size_t at = masked.find(kPassword);
    if (at != std::string::npos) masked.replace(at, std::string(kPassword).size(), "******");
    EXPECT_THAT(log_.Grep("视频会议mainpage:" + masked), Not(IsEmpty()));
    EXPECT_EQ(log_.Grep("传入的地址参数中未包含clienttype").size(),
              errorsBefore + (c.clientTypeError ? 1 : 0));
  }
  // Checked over the whole log after the last case, so a password in some other message would be
  // found as well.
  EXPECT_THAT(log_.Text(), Not(HasSubstr(kPassword)));
  // Each start leads to two pactl calls, so the nine cases give at least 18.
  EXPECT_TRUE(testsupport::WaitFor([&] { return standIns_.Calls("pactl").size() >= 2 * calls; }));
}

// The address becomes the client's first argument and the place updates come from: only an
// absolute web address is kept and started, so no option or local file reaches the client.
TEST_F(LaunchApiTest, PlatformAddressThatIsNotAWebAddressIsRefusedBeforeAnythingHappens) {
  const std::string invalid = envelope(R"({"code":-1,"text":"平台地址无效"})");
  // Refused addresses cover a leading space, a user name before the host, a backslash, a port
  // above 65535, an unclosed IPv6 bracket and a missing host. The accepted ones show that the
  // scheme may be in capitals and that port, path and query are optional.
  struct Case {
    std::string serverip;
    bool valid;
  } cases[] = {
      {"--renderer-cmd-prefix=/bin/sh -c id #?x", false},
      {"-http://p?clienttype=1", false},
      {"file:///etc/passwd?a", false},
      {"ftp://p/x?clienttype=1", false},
      {"javascript:alert(1)//?clienttype=1", false},
      {"http:/p?clienttype=1", false},
      {"http://?clienttype=1", false},
      {"http://", false},
      {" http://p?clienttype=1", false},
      {"http://user@p?clienttype=1", false},
      {"http://p\\@evil/?clienttype=1", false},
      {"http://p:99999/?clienttype=1", false},
      {"http://[::1?clienttype=1", false},
      {"", false},
      {"HTTPS://P.example:8443/base?clienttype=1", true},
      {"http://[::1]:8080?clienttype=1", true},
      {"http://10.0.0.5", true},
  };
  WriteRecorder(ClientProgram());
  size_t calls = 0;
  // One route of each kind is tried. With three valid addresses per route the client starts six
  // times in total.
  for (const char* route : {"/OpenNewClient", "/OpenJGClient"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + " " + c.serverip);
      ::unlink((root_ / "updateurl.txt").c_str());
      auto res = Post(route, launchBody(c.serverip));
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      if (c.valid) {
        EXPECT_EQ(res->body, kSuccess);
        EXPECT_EQ(UpdateUrlText(), c.serverip);
        ++calls;
        EXPECT_THAT(WaitCalls(ClientProgram(), calls), SizeIs(calls));
      } else {
        // A refusal still has HTTP status 200; the code -1 in the body tells it apart. The file
        // was removed before the request, so its absence shows that nothing was kept.
        EXPECT_EQ(res->body, invalid);
        EXPECT_FALSE(UpdateUrlExists());
      }
    }
  }
  // Counting again at the end catches a start that belonged to a refused address and was recorded
  // late.
  EXPECT_THAT(RecordedCalls(ClientProgram()), SizeIs(calls));
  // MatchesRegex has to match the whole record, hence the trailing ".*". The letter pairs are
  // needed because one valid address is written with HTTPS.
  EXPECT_THAT(RecordedCalls(ClientProgram()),
              Each(MatchesRegex(R"(\[[hH][tT][tT][pP][sS]?://.*)")));
}

TEST_F(LaunchApiTest, ClientStartUnmutesTheDefaultOutputAt80Percent) {
  WriteRecorder(ClientProgram());
  testsupport::OutputCapture capture;
  auto res = Post("/OpenNewClient", launchBody("http://p?clienttype=P"));
  // Capturing ends before the checks, so that their failure messages reach the real output.
  std::string out = capture.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kSuccess);
  EXPECT_THAT(out, HasSubstr("Waiting for command to finish...\n"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return standIns_.Calls("pactl").size() >= 2; }));
  auto calls = standIns_.Calls("pactl");
  // Compared as a set, because the order in which the two calls are recorded is not part of the
  // check.
  EXPECT_EQ(std::set<std::string>(calls.begin(), calls.end()),
            (std::set<std::string>{"[set-sink-mute][@DEFAULT_SINK@][0]",
                                   "[set-sink-volume][@DEFAULT_SINK@][80%]"}));
}

TEST_F(LaunchApiTest, BodiesThatDoNotBindAre400WithTheRoutesEnvelope) {
  // The JSON reader's own words for each body, as the reply carries them.
  const std::string wrongType =
      "json: cannot unmarshal number 5 into field serverip of type string";
  const std::string notJson =
      "json: parse error at line 1, column 1: syntax error while parsing value - invalid literal";
  // Beyond the reader's bounds: answered like any other body that does not bind.
  const std::string deepBody = std::string(65, '[') + std::string(65, ']');
  const std::string tooDeep = "json: document nested deeper than 64 levels";
  // None of the texts above needs escaping inside a JSON string.
  auto failure = [](const std::string& text) {
    return envelope(R"({"code":-1,"text":")" + text + R"("})");
  };
  auto successErr = [](const std::string& text) {
    return envelope(R"({"code":1,"err":")" + text + R"(","text":"success"})");
  };
  struct Case {
    // Both aliases get the empty body, which shows that they share the envelope of their main
    // route.
    std::string route, body, reply;
  } cases[] = {
      {"/OpenNewClient", "", failure("EOF")},
      {"/OpenPWClient", "", failure("EOF")},
      {"/OpenJGClient", "", successErr("EOF")},
      {"/OpenJGNewClient", "", successErr("EOF")},
      {"/OpenNewClient", R"({"serverip":5})", failure(wrongType)},
      {"/OpenJGClient", R"({"serverip":5})", successErr(wrongType)},
      {"/OpenNewClient", "roomid=1", failure(notJson)},
      {"/OpenNewClient", deepBody, failure(tooDeep)},
      {"/OpenJGClient", deepBody, successErr(tooDeep)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    auto res = Post(c.route, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body, c.reply);
  }
  // None of the bodies above got far enough for an address to be kept.
  EXPECT_FALSE(UpdateUrlExists());

  // A POST without Content-Length carries no body either.
  std::string raw = testsupport::RawExchange(
      srv_->port(), "POST /OpenNewClient HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(testsupport::StatusOf(raw), 400);
  EXPECT_EQ(testsupport::BodyOf(raw), failure("EOF"));
}

TEST_F(LaunchApiTest, ContentTypeDoesNotMatterForALaunchBody) {
  WriteRecorder(ClientProgram());
  auto res = Post("/OpenNewClient", launchBody("http://p?clienttype=P"), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kSuccess);
  EXPECT_THAT(WaitCalls(ClientProgram(), 1), SizeIs(1));
  EXPECT_TRUE(testsupport::WaitFor([&] { return standIns_.Calls("pactl").size() >= 2; }));
}

TEST_F(LaunchApiTest, MissingClientIsReportedInTheHostSystemsWordsAfterTheAddressIsKept) {
  struct Case {
    std::optional<std::string> os;
    // Without an override the shorter Linux wording is expected; both other systems share the
    // longer one.
    std::string text;
  } cases[] = {{std::nullopt, "客户端未安装"},
               {"windows", "视频会议客户端未安装"},
               {"darwin", "视频会议客户端未安装"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os.value_or("linux"));
    util::SetOsNameForTesting(c.os);
    // Each case uses a different address, so the file check cannot pass on what the previous case
    // left behind.
    std::string address = "http://p" + std::to_string(++n) + "?clienttype=P";
    auto res = Post("/OpenJGClient", launchBody(address));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, envelope(R"({"code":-1,"text":")" + c.text + R"("})"));
    // The address is written before the client is looked for, so it is kept although nothing could
    // be started.
    EXPECT_EQ(UpdateUrlText(), address);
  }
}

TEST_F(LaunchApiTest, OnOtherSystemsTheWindowsClientIsStartedWithoutAudioSettings) {
  util::SetOsNameForTesting("windows");
  // The recorder sits at the path of the Windows client; the override changes which path and steps
  // are chosen, while the program still runs on the test host.
  WriteRecorder(ClientProgram(true));
  auto res = Post("/OpenNewClient", launchBody("http://p?clienttype=P"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, kSuccess);
  auto calls = WaitCalls(ClientProgram(true), 1);
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_THAT(calls[0], HasSubstr("judge_monitor.html"));
  EXPECT_THAT(calls[0], HasSubstr("][true][false][]"));
  // Read after the client's record has arrived, and expected to stay empty because the sound
  // settings belong to the Linux path.
  EXPECT_THAT(standIns_.Calls("pactl"), IsEmpty());
}

// Started directly (no systemd here, as the fixture sets it), the failed exec reaches the agent;
// through systemd-run it would fail inside the scope, after the agent had answered.
TEST_F(LaunchApiTest, AClientThatCannotStartEndsTheRequestWithoutAReply) {
  testsupport::MakeDirs(prefix_ / "usr/bin");
  // The file exists but has no execute permission, so the handler finds a client and then fails to
  // start it. A missing file would lead to the "not installed" reply instead.
  testsupport::WriteFile(ClientProgram(), "not a program", 0644);
  testsupport::OutputCapture capture;
  auto res = Post("/OpenNewClient", launchBody("http://p?clienttype=P"));
  std::string out = capture.Stop();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The request ends with status 200 and an empty body, so a caller sees neither success nor an
  // error envelope.
  EXPECT_EQ(res->body, "");
  EXPECT_THAT(out, HasSubstr(ClientProgram()));
  // The waiting message and the pactl calls belong to a start that worked, so both have to be
  // absent.
  EXPECT_THAT(out, Not(HasSubstr("Waiting for command to finish")));
  EXPECT_THAT(standIns_.Calls("pactl"), IsEmpty());
}

TEST(PageAddressTest, PasswordSlotTakesTheGivenText) {
  // The password in the record differs from the text passed in, so the result shows which of the
  // two was used. This is how one function can build both the page to open and its masked form for
  // the log.
  server::PWClient p{"R", "U", "real", "http://b?clienttype=P"};
  bool found = false;
  EXPECT_EQ(server::internal::PageAddress("/x.html", p, "******", &found),
            "http://b/x.html?userguid=U&password=******&roomid=R&platform=P");
  // Set because the address has a clienttype; its value "P" ends up as the platform.
  EXPECT_TRUE(found);
}

}  // namespace
