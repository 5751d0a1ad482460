// Redirect policy, on https servers of a test CA and on another computer in a network namespace.
#include "client/httpclient.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "httpclient_fixture.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/netns.h"
#include "support/support.h"
#include "util/process.h"
#include "util/testing.h"

namespace client {
namespace {

using httpclienttest::echo;
using testsupport::FakeServer;
using testsupport::LogCapture;
using testsupport::TempDir;

// A CA made for the test, and a certificate it issued for 127.0.0.1. Servers using it are trusted
// only through the test-only CA seam, set for the fixture's lifetime.
class TestCa {
 public:
  TestCa() {
    auto run = [](const std::vector<std::string>& args) {
      util::Status st = util::RunAndWait("openssl", args);
      if (!st.ok()) throw std::runtime_error("openssl: " + st.message());
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {
        "req",           "-x509", "-days",        "1", "-subj", "/CN=oriq test CA", "-keyout",
        dir_ / "ca.key", "-out",  dir_ / "ca.pem"};
    ca.insert(ca.begin() + 2, ec.begin(), ec.end());
    run(ca);
    std::vector<std::string> csr = {"req", "-subj", "/CN=127.0.0.1",    "-keyout",
                                    key(), "-out",  dir_ / "server.csr"};
    csr.insert(csr.begin() + 1, ec.begin(), ec.end());
    run(csr);
    testsupport::WriteFile(dir_ / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    run({"x509", "-req", "-in", dir_ / "server.csr", "-CA", dir_ / "ca.pem", "-CAkey",
         dir_ / "ca.key", "-CAcreateserial", "-days", "1", "-extfile", dir_ / "san.ext", "-out",
         cert()});
    util::SetTestCaFileForTesting(dir_ / "ca.pem");
  }
  ~TestCa() { util::SetTestCaFileForTesting(std::nullopt); }
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  std::string cert() const { return dir_ / "server.pem"; }
  std::string key() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
};

// Redirect policy: an exchange begun on https stays on https, and an upload's file is only ever
// sent to the host it was addressed to. Every server here is on this computer, where no redirect
// ever leads, so each rule shows in which refusal comes first.
TEST(Redirects, HttpsStaysOnHttpsAndUploadsStayOnTheirHost) {
  TestCa ca;
  FakeServer tls(ca.cert(), ca.key());
  FakeServer plain;
  std::mutex mu;
  std::vector<std::string> sunk;  // "<server>:<body>" of every request that reached a sink
  auto sink = [&](const std::string& name) {
    return [&, name](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
      std::lock_guard<std::mutex> lock(mu);
      sunk.push_back(name + ":" + (req.IsMultipart() ? req.PartContent("file") : req.body));
      res.SetContent(name + " sink", "text/plain");
    };
  };
  auto redirect = [](std::function<std::string()> location) {
    return [location](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
      res.Redirect(location(), 307);
    };
  };
  tls.Post("/sink", sink("tls"));
  plain.Post("/sink", sink("plain"));
  tls.Post("/to-http", redirect([&] { return plain.Url("/sink"); }));
  tls.Post("/to-https", redirect([] { return std::string("/sink"); }));
  plain.Post("/to-same-host", redirect([] { return std::string("/sink"); }));
  plain.Post("/to-other-host", redirect([&] {
               return "http://localhost:" + std::to_string(plain.port()) + "/sink";
             }));
  ASSERT_TRUE(tls.Start());
  ASSERT_TRUE(plain.Start());
  TempDir dir;
  testsupport::WriteFile(dir / "web.log", "log body");

  struct Case {
    const char* name;
    std::string url;
    bool upload;
    std::string answer;   // empty: the exchange fails
    std::string reached;  // what a sink got, empty for nothing
    std::string refusal;  // in the error
  };
  const std::string here = "redirect to this computer refused (127.0.0.1)";
  const std::vector<Case> cases = {
      {"post https to http", tls.Url("/to-http"), false, "", "", here},
      {"upload https to http", tls.Url("/to-http"), true, "", "", "another host refused"},
      {"post https to https", tls.Url("/to-https"), false, "", "", here},
      {"upload https to https", tls.Url("/to-https"), true, "", "", here},
      {"upload to another host", plain.Url("/to-other-host"), true, "", "",
       "redirect to another host refused (localhost)"},
      {"upload to the same host", plain.Url("/to-same-host"), true, "", "", here},
      {"post to another host", plain.Url("/to-other-host"), false, "", "",
       "redirect to this computer refused (localhost)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mu);
      sunk.clear();
    }
    std::string body;
    util::Status st;
    LogCapture logs;
    if (c.upload) {
      UploadResult r = UploadFilesWithParams({dir / "web.log"}, c.url, "file", {});
      body = r.body;
      st = r.status;
      if (!st.ok()) {
        EXPECT_EQ(r.statusCode, 0);
      }
    } else {
      util::StatusOr<Response> r = DoPost(c.url, "b");
      if (r.ok()) body = r->body;
      st = r.status();
    }
    EXPECT_EQ(st.ok(), !c.answer.empty()) << st.message();
    EXPECT_NE(st.message().find(c.refusal), std::string::npos) << st.message();
    EXPECT_EQ(body, c.answer);
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(sunk,
              c.reached.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.reached});
  }
}

// No redirect leads back to this computer, whatever the code, however the address is written,
// and whatever the caller allows: a literal, "localhost", a name that only resolves to loopback
// (curl resolves *.localhost itself, so only the address it connects to tells) and the unspecified
// address, which reaches this computer too. A call that follows no redirect ends at the first.
// Nothing reaches the target, and the one line of the refusal names the host.
TEST(Redirects, NoRedirectLeadsToThisComputer) {
  FakeServer target;
  target.Answer(200, "reached", "text/plain");
  ASSERT_TRUE(target.Start());
  const std::string port = std::to_string(target.port());
  std::mutex mu;
  std::string location;
  int code = 0;
  FakeServer origin;
  origin.Post("/r", [&](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    std::lock_guard<std::mutex> lock(mu);
    res.Redirect(location, code);
  });
  ASSERT_TRUE(origin.Start());

  struct Case {
    std::string location;
    std::string shown;  // in the refusal
    Redirects redirects;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + port + "/x", "(127.0.0.1)", Redirects::kFollow},
      {"http://127.9.9.9:" + port + "/x", "(127.9.9.9)", Redirects::kFollow},
      {"http://LocalHost:" + port + "/x", "(localhost)", Redirects::kFollow},
      {"http://[::ffff:127.0.0.1]:" + port + "/x", "(::ffff:127.0.0.1)", Redirects::kFollow},
      {"http://0.0.0.0:" + port + "/x", "(0.0.0.0)", Redirects::kFollow},
      {"http://agent.localhost:" + port + "/x", "(agent.localhost at 127.0.0.1)",
       Redirects::kFollow},
      {"http://platform.example/x", "redirect refused (platform.example)", Redirects::kNever},
  };
  for (int status : {301, 302, 303, 307, 308}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(status) + " " + c.location);
      {
        std::lock_guard<std::mutex> lock(mu);
        location = c.location;
        code = status;
      }
      LogCapture logs;
      util::StatusOr<Response> r = DoPost(origin.Url("/r"), "secret-token", {}, c.redirects);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().code(), util::Code::kRefused);
      // 307 and 308 would send the body again: to another host that is refused before the
      // address is even looked at.
      bool resends = status == 307 || status == 308;
      std::string shown = resends && c.shown == "(agent.localhost at 127.0.0.1)"
                              ? "redirect to another host refused (agent.localhost)"
                              : c.shown;
      EXPECT_NE(r.status().message().find(shown), std::string::npos) << r.status().message();
      EXPECT_EQ(testsupport::Count(logs.Text(), "refused"), 1) << logs.Text();
      EXPECT_EQ(target.RequestCount(), 0u);
    }
  }
}

// A host of the network, not this computer: a child in a network namespace of its own behind a
// veth pair, answering every request with its method and body. Inside InPrivateNetwork only.
class RemoteHost {
 public:
  static constexpr const char* kAddress = "10.79.0.2";
  static constexpr int kPort = 8080;

  RemoteHost() {
    int go[2], ready[2];
    if (::pipe(go) != 0 || ::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char c = 0;
      if (::unshare(CLONE_NEWNET) != 0 || ::write(ready[1], &c, 1) != 1 ||
          ::read(go[0], &c, 1) != 1) {
        ::_exit(1);
      }
      testsupport::Ip({"link", "set", "lo", "up"});
      testsupport::Ip({"addr", "add", std::string(kAddress) + "/24", "dev", "vb"});
      testsupport::Ip({"link", "set", "vb", "up"});
      FakeServer echo;
      echo.Handle("*", "*",
                  [](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
                    if (req.path == "/again") return res.Redirect("/echo", 307);
                    res.SetContent(req.method + ":" + req.body, "text/plain");
                  });
      if (!echo.StartOn(kAddress, kPort)) ::_exit(1);
      for (;;) ::pause();
    }
    char c = 0;
    if (pid_ < 0 || ::read(ready[0], &c, 1) != 1) return;
    testsupport::Ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    testsupport::Ip({"link", "set", "vb", "netns", std::to_string(pid_)});
    testsupport::Ip({"addr", "add", "10.79.0.1/24", "dev", "va"});
    testsupport::Ip({"link", "set", "va", "up"});
    if (::write(go[1], &c, 1) != 1) return;
    up_ = testsupport::WaitFor([] { return DoPost(Url("/echo"), "").ok(); });
  }
  ~RemoteHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }
  static std::string Url(const std::string& path) {
    return "http://" + std::string(kAddress) + ":" + std::to_string(kPort) + path;
  }

 private:
  pid_t pid_ = -1;
  bool up_ = false;
};

// Redirects to another computer are followed as the host check allows: a 301, 302 or 303 as a GET
// without the body, a 307 or 308 with the body only on the same host and port; a call that
// follows no redirect follows none there either.
TEST(Redirects, ToAnotherComputerTheBodyStaysWithItsFirstHost) {
  bool ran = testsupport::InPrivateNetwork([] {
    testsupport::Ip({"link", "set", "lo", "up"});
    RemoteHost remote;
    ASSERT_TRUE(remote.up());
    FakeServer origin;  // on this computer: the first address is never judged by where it is
    origin.Post("/r", [](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
      res.Redirect(RemoteHost::Url("/echo"), std::stoi(req.query));
    });
    ASSERT_TRUE(origin.Start());
    struct Case {
      std::string url;
      Redirects redirects;
      std::string answer;  // empty: refused
    };
    const std::vector<Case> cases = {
        {origin.Url("/r?301"), Redirects::kFollow, "GET:"},
        {origin.Url("/r?302"), Redirects::kFollow, "GET:"},
        {origin.Url("/r?303"), Redirects::kFollow, "GET:"},
        {origin.Url("/r?307"), Redirects::kFollow, ""},
        {origin.Url("/r?308"), Redirects::kFollow, ""},
        {origin.Url("/r?302"), Redirects::kNever, ""},
        {RemoteHost::Url("/again"), Redirects::kFollow, "POST:secret"},
        {RemoteHost::Url("/again"), Redirects::kNever, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.url);
      util::StatusOr<Response> r = DoPost(c.url, "secret", {}, c.redirects);
      EXPECT_EQ(r.ok(), !c.answer.empty()) << r.status().message();
      if (r.ok()) {
        EXPECT_EQ(r->body, c.answer);
      }
    }
  });
  if (!ran) GTEST_SKIP() << "private network namespaces are not permitted here";
}

}  // namespace
}  // namespace client
