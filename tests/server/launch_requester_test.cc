// Launches as the user who asked: the account, session and peer of the requesting connection.
#include "launch_api_fixture.h"

namespace {

using launchapitest::envelope;
using launchapitest::HasSubstr;
using launchapitest::IsEmpty;
using launchapitest::kSuccess;
using launchapitest::LaunchApiTest;
using launchapitest::launchBody;
using launchapitest::launchRouter;
using launchapitest::Not;
using launchapitest::Served;
using launchapitest::SizeIs;

// Programs started for a page run as the user who owns the requesting connection. Requests from
// another user come from a curl run as uid 65534 with an environment of its own; root's from the
// in-process client.
class LaunchAsRequesterTest : public LaunchApiTest {
 protected:
  LaunchAsRequesterTest() {
    // uid 65534 must reach the stand-ins and leave its records.
    for (const std::string& dir : {prefix_.path(), standIns_.dir()}) ::chmod(dir.c_str(), 0755);
    ::chmod(out_.path().c_str(), 01777);
    WriteWho(ClientProgram(), "client");
    WriteWho(business::meeting_client::VideoPlayerFor(false), "player");
    testsupport::WriteFile(standIns_.dir() + "/pactl",
                           "#!/bin/sh\nid -u >> " + (out_ / "pactl.uids") + "\n", 0755);
    testsupport::WriteFile(out_ / "pactl.uids", "", 0666);
  }

  // A stand-in that writes its uid, groups, arguments and environment to <out>/<name>.
  void WriteWho(const std::string& path, const std::string& name) {
    testsupport::MakeDirs(util::DirName(path));
    std::string record = out_ / name;
    testsupport::WriteFile(
        path,
        "#!/bin/sh\n{ echo \"uid=$(id -u) groups=$(id -G)\"; echo \"args=$*\"; env; }"
        " > " +
            record + ".$$\nmv " + record + ".$$ " + record + "\n",
        0755);
  }
  // The record of a stand-in, once it is there; removed, so the next start leaves a new one.
  std::string Who(const std::string& name) {
    std::string path = out_ / name;
    if (!testsupport::WaitFor([&] { return ::access(path.c_str(), F_OK) == 0; })) return "";
    std::string text = testsupport::ReadFile(path);
    ::unlink(path.c_str());
    return text;
  }

  // POSTs as uid 65534 through curl, whose environment holds DISPLAY and a variable that is not
  // a session variable; returns the reply body.
  std::string PostAsNobody(const std::string& path, const std::string& body) {
    testsupport::Captured r = testsupport::RunCapture(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-i",
         "DISPLAY=:42", "NOT_A_SESSION_VARIABLE=1", "/usr/bin/curl", "-s", "-m", "20", "-H",
         "Content-Type: application/json", "--data-binary", body,
         "http://127.0.0.1:" + std::to_string(srv_->port()) + path});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  testsupport::TempDir out_;
};

TEST_F(LaunchAsRequesterTest, ProgramsRunAsTheUserWhoAskedWithTheirAccountAndSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve another user";
  testsupport::ScopedEnv marker("ORIQ_AGENT_ONLY", "agent");
  struct Case {
    std::string route;
    bool asNobody;
    bool systemd;
  } cases[] = {
      {"/OpenNewClient", true, false},     {"/OpenJGClient", true, true},
      {"/EnterEnvironment", true, true},   {"/OpenPWClient", false, true},
      {"/EnterEnvironment", false, false},
  };
  std::string player = business::meeting_client::VideoPlayerFor(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + (c.asNobody ? " as 65534" : " as root") +
                 (c.systemd ? ", systemd" : ""));
    systemd_.Set(c.systemd);
    ::unlink((standIns_.dir() + "/systemd-run.calls").c_str());
    ::unlink((standIns_.dir() + "/systemd-run.uids").c_str());
    testsupport::WriteFile(out_ / "pactl.uids", "", 0666);
    bool launch = c.route != "/EnterEnvironment";
    std::string body = launch ? launchBody("http://p?clienttype=P") : R"(["-platform","xcb"])";
    std::string reply;
    if (c.asNobody) {
      reply = PostAsNobody(c.route, body);
    } else {
      auto res = Post(c.route, body);
      ASSERT_TRUE(res);
      reply = res->body;
    }
    EXPECT_EQ(reply, kSuccess);

    std::string who = Who(launch ? "client" : "player");
    std::string uid = c.asNobody ? "65534" : "0";
    if (c.asNobody) {
      EXPECT_THAT(who, HasSubstr("uid=65534 groups=65534\n"));
      EXPECT_THAT(who, HasSubstr("\nHOME=/nonexistent\n"));
      EXPECT_THAT(who, HasSubstr("\nUSER=nobody\n"));
      EXPECT_THAT(who, HasSubstr("\nLOGNAME=nobody\n"));
      EXPECT_THAT(who, HasSubstr("\nDISPLAY=:42\n"));
      EXPECT_THAT(who, Not(HasSubstr("NOT_A_SESSION_VARIABLE")));
      EXPECT_THAT(who, Not(HasSubstr("ORIQ_AGENT_ONLY")));
    } else {
      EXPECT_THAT(who, HasSubstr("uid=0 "));
      EXPECT_THAT(who, HasSubstr("\nORIQ_AGENT_ONLY=agent\n"));
    }
    if (launch) {
      EXPECT_TRUE(testsupport::WaitFor([&] {
        return testsupport::ReadFile(out_ / "pactl.uids") == uid + "\n" + uid + "\n";
      })) << testsupport::ReadFile(out_ / "pactl.uids");
      // The client's user is remembered for its logs; root's launch clears the name.
      EXPECT_EQ(testsupport::ReadFile(root_ / "clientuser.txt"), c.asNobody ? "nobody" : "");
      EXPECT_EQ(server::ReloadClientUser(), c.asNobody ? "nobody" : "");
    } else {
      EXPECT_THAT(who, HasSubstr("args=-platform xcb\n"));
    }

    std::vector<std::string> scoped = standIns_.Calls("systemd-run");
    if (!c.systemd) {
      EXPECT_THAT(scoped, IsEmpty());
      continue;
    }
    ASSERT_THAT(scoped, SizeIs(1));
    std::string head = std::string("[--scope][--collect][--quiet][--description=oriqsteward: ") +
                       (launch ? "meeting client" : "video player") + "]" +
                       (c.asNobody ? "[--uid=65534][--gid=65534]" : "") + "[--][" +
                       (launch ? ClientProgram() : player) + "]";
    EXPECT_EQ(scoped[0].substr(0, head.size()), head);
    EXPECT_EQ(testsupport::ReadFile(standIns_.dir() + "/systemd-run.uids"), "0\n");
  }
}

TEST_F(LaunchAsRequesterTest, KeptClientUserIsOnlyAPlainAccountName) {
  struct Case {
    std::string text, reloaded;
  } cases[] = {
      {"alice", "alice"}, {"svc-meet_1", "svc-meet_1"},
      {"../etc", ""},     {"/home/x", ""},
      {"-x", ""},         {"a b", ""},
      {"alice\n", ""},    {std::string(33, 'a'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testsupport::WriteFile(root_ / "clientuser.txt", c.text);
    EXPECT_EQ(server::ReloadClientUser(), c.reloaded);
  }
  ::unlink((root_ / "clientuser.txt").c_str());
  EXPECT_EQ(server::ReloadClientUser(), "");
}

// A connection whose client has gone by the time the handler asks names no owner either: the
// handler is held until the client has closed its end.
TEST_F(LaunchAsRequesterTest, AConnectionAlreadyGoneGetsNothingStarted) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto r = launchRouter();
  r->Use([&](http::Context& c) {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    c.Next();
  });
  Served srv(std::move(r));
  for (std::string path : {"/OpenNewClient", "/EnterEnvironment"}) {
    SCOPED_TRACE(path);
    std::string body = path == "/OpenNewClient" ? launchBody("http://p?clienttype=P") : "[]";
    std::string req = "POST " + path +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t before = log_.Grep("无法确定请求的用户: 127.0.0.1 (no such connection)").size();
    int fd = testsupport::Connect(srv.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
      ::close(fd);
      entered = false;
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(testsupport::WaitFor([&] {
      return log_.Grep("无法确定请求的用户: 127.0.0.1 (no such connection)").size() == before + 1;
    }));
    std::lock_guard<std::mutex> lock(mu);
    release = false;
  }
  EXPECT_FALSE(UpdateUrlExists());
  EXPECT_FALSE(util::FilesIsExist(out_ / "client"));
  EXPECT_FALSE(util::FilesIsExist(out_ / "player"));
}

// nothing is kept or started, and each route answers its failure.
TEST_F(LaunchAsRequesterTest, APeerThatIsNotLoopbackGetsNothingStarted) {
  bool ran = testsupport::InPrivateNetwork([this] {
    testsupport::AddLanAddress();
    Served lan(launchRouter(), "10.77.0.1");
    auto cli = lan.Client();
    struct Case {
      std::string route, body, reply;
    } cases[] = {
        {"/OpenNewClient", launchBody("http://p?clienttype=P"),
         envelope(R"({"code":-1,"text":"无法确定请求的用户"})")},
        {"/OpenJGClient", launchBody("http://p?clienttype=P"),
         envelope(R"({"code":-1,"text":"无法确定请求的用户"})")},
        {"/EnterEnvironment", R"(["a"])",
         envelope(R"({"code":1,"err":"无法确定请求的用户","text":"success"})")},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.route);
      auto res = cli->Post(c.route, c.body, "application/json");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, c.reply);
    }
    EXPECT_FALSE(UpdateUrlExists());
    EXPECT_FALSE(util::FilesIsExist(root_ / "clientuser.txt"));
    EXPECT_FALSE(util::FilesIsExist(out_ / "client"));
    EXPECT_FALSE(util::FilesIsExist(out_ / "player"));
    EXPECT_EQ(testsupport::ReadFile(out_ / "pactl.uids"), "");
    EXPECT_THAT(log_.Grep("无法确定请求的用户: 10.77.0.1"), SizeIs(3));
  });
  if (!ran) GTEST_SKIP() << "private network namespaces are not permitted here (or no ip command)";
}

}  // namespace
