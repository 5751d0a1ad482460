/*
 * Drives the client's POST, download and upload calls against servers on this computer and
 * compares the result, the log and the bytes on the wire. Handlers on a fake server record or
 * answer requests, raw servers send fixed bytes for broken answers, and a silent listener stands
 * for a peer that never replies. Handlers run on the server's threads, so what they share with a
 * test is guarded by a mutex or atomic. Tests for leaks compare descriptor counts from before and
 * after the calls. Redirects to another computer need a child process in its own network
 * namespace.
 */
#include "client/httpclient.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/exchange.h"
#include "client/guard.h"
#include "client/testing.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/process.h"
#include "util/testing.h"

namespace client {
namespace {

using testsupport::FakeServer;
using testsupport::LogCapture;
using testsupport::OutputCapture;
using testsupport::SilentListener;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// What the fake saw. Declared before the FakeServer whose handler writes it, so the fake's server
// thread has stopped before it goes.
struct Seen {
  // Held by the handler while it fills the fields, so that together they describe a single
  // request.
  std::mutex mu;
  // This and the other single values are overwritten by each request; the list of ports below
  // grows instead.
  std::string body;
  std::string contentType;
  std::string contentLength;
  // Whether the request asked for a go-ahead before its body, which would cost a round trip.
  bool expect = false;
  std::string method;
  // One entry per request in the order handled. Two equal neighbours mean that the connection was
  // reused.
  std::vector<int> remotePorts;
};

// Answers every POST on /echo with the given status and the request body prefixed by "got:".
void echo(FakeServer& fake, Seen& seen, int status = 200) {
  // The status is captured by value because the parameter is gone once this function returns,
  // while the handler runs later; the record is captured by reference and has to outlive the
  // server.
  fake.Post("/echo",
            [&seen, status](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
              std::lock_guard<std::mutex> lock(seen.mu);
              seen.body = req.body;
              seen.method = req.method;
              seen.contentType = req.Header("Content-Type");
              seen.contentLength = req.Header("Content-Length");
              seen.expect = req.HasHeader("Expect");
              seen.remotePorts.push_back(req.remotePort);
              res.status = status;
              res.SetContent("got:" + req.body, "text/plain");
            });
}

// The descriptor that opendir itself uses is included in each count, so a single result means
// little; compare two of them.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    // Leaves out the "." and ".." entries; the remaining names are descriptor numbers.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// ---- POST operations -------------------------------------------------------------------------

struct PostCase {
  const char* name;
  // Takes the address as an argument because the server's port is known only after it has started,
  // long after the case list is built.
  std::function<util::StatusOr<Response>(const std::string& url)> call;
  // The exact bytes expected on the wire, which for JSON is the serialised text and not the value
  // passed in.
  std::string sent;
  std::string contentType;
};

class PostTest : public ::testing::TestWithParam<PostCase> {};

TEST_P(PostTest, SendsBodyWithItsTypeAndLengthAndReturnsAnyStatusAsAnswer) {
  const PostCase& c = GetParam();
  // An answer of 500 is still a completed exchange: the call succeeds and the caller has to look
  // at statusCode.
  for (int status : {200, 500}) {
    Seen seen;
    FakeServer fake;
    echo(fake, seen, status);
    ASSERT_TRUE(fake.Start());
    LogCapture logs;
    util::StatusOr<Response> r = c.call(fake.Url("/echo"));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->body, "got:" + c.sent);
    EXPECT_EQ(r->statusCode, status);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, c.sent);
    EXPECT_EQ(seen.contentType, c.contentType);
    EXPECT_EQ(seen.contentLength, std::to_string(c.sent.size()));
    EXPECT_FALSE(seen.expect);
    // The JSON call logs the address and the answer; the plain text calls must log nothing when
    // they succeed.
    if (c.contentType == "application/json") {
      EXPECT_NE(logs.Text().find("INFO - url:" + fake.Url("/echo") + ",Response:got:" + c.sent),
                std::string::npos)
          << logs.Text();
    } else {
      EXPECT_EQ(logs.Text(), "");
    }
  }
}

const std::string kBig(3 << 20, 'x');  // large enough that curl would otherwise ask "Expect"

INSTANTIATE_TEST_SUITE_P(
    Operations, PostTest,
    ::testing::Values(
        PostCase{"DoPost", [](const std::string& u) { return DoPost(u, "héllo <&>"); }, "héllo <&>",
                 "text/plain"},
        PostCase{"DoPostEmpty", [](const std::string& u) { return DoPost(u, ""); }, "",
                 "text/plain"},
        PostCase{"DoPostLarge", [](const std::string& u) { return DoPost(u, kBig); }, kBig,
                 "text/plain"},
        PostCase{"DoPostEx",
                 [](const std::string& u) { return DoPostEx(u, std::string("a\0b", 3), 5000); },
                 std::string("a\0b", 3), "text/plain"},
        PostCase{"DoPostExNoLimit", [](const std::string& u) { return DoPostEx(u, "x", 0); }, "x",
                 "text/plain"},
        PostCase{"DoPostJson",
                 [](const std::string& u) {
                   // Keys are given as b, a, c and, inside c, as z, y, so the sorted order
                   // expected below cannot come from the order of insertion.
                   util::json::Json v = {{"b", 1}, {"a", "<&>"}, {"c", {{"z", "中"}, {"y", ""}}}};
                   return DoPostJson(u, v);
                 },
                 R"({"a":"\u003c\u0026\u003e","b":1,"c":{"y":"","z":"中"}})", "application/json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PostFailures, RefusedConnectionIsLoggedAndReturnedWithEmptyText) {
  int port = testsupport::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one list.
  for (auto call : {+[](const std::string& u) { return DoPost(u, "b"); },
                    +[](const std::string& u) { return DoPostEx(u, "b", 1000); },
                    +[](const std::string& u) {
                      return DoPostJson(u, util::json::Json{{"a", 1}});
                    }}) {
    LogCapture logs;
    util::StatusOr<Response> r = call(url);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), util::Code::kRefused) << r.status().message();
    EXPECT_NE(logs.Text().find("ERROR - POST request failed:" + r.status().message()),
              std::string::npos)
        << logs.Text();
  }
}

TEST(PostFailures, UnbuildableRequestIsReportedAsSuch) {
  // An address that cannot be parsed gets a code and a log text of its own, so it can be told from
  // a connection that failed.
  LogCapture logs;
  util::StatusOr<Response> r = DoPost("not a url", "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), util::Code::kInvalid) << r.status().message();
  EXPECT_NE(logs.Text().find("ERROR - Failed to create POST request:"), std::string::npos)
      << logs.Text();
}

TEST(PostFailures, OnlyHttpAndHttpsAreSpokenEvenAfterARedirect) {
  TempDir dir;
  testsupport::WriteFile(dir / "secret", "do not send");
  // A 302 turns the POST into a GET, which for a file address would mean reading the file. The
  // limit on schemes therefore has to cover redirect targets as well as the first address.
  auto redirect = FakeServer::Raw("HTTP/1.1 302 Found\r\nLocation: file://" + (dir / "secret") +
                                  "\r\nContent-Length: 0\r\n\r\n");
  for (const std::string& url : {"file://" + (dir / "secret"), redirect->Url("/r")}) {
    LogCapture logs;
    util::StatusOr<Response> r = DoPost(url, "b");
    EXPECT_FALSE(r.ok()) << url;
  }
}

TEST(PostFailures, BodyCutShortIsAReadFailure) {
  // Promises 100 bytes and delivers 10. Although the status line had arrived, the call fails with
  // kIo and the 500 is not returned as an answer.
  auto raw = FakeServer::Raw(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n0123456789");
  LogCapture logs;
  util::StatusOr<Response> r = DoPost(raw->Url("/x"), "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), util::Code::kIo) << r.status().message();
  EXPECT_NE(logs.Text().find("ERROR - Failed to read POST response body:"), std::string::npos)
      << logs.Text();
}

TEST(PostFailures, HugeAnswerIsRefusedInsteadOfHeldInMemory) {
  FakeServer fake;
  fake.Post("/huge", [](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    // One byte more than 64 MiB, that is 67108865 bytes.
    const size_t total = (64u << 20) + 1;
    res.SetContent(std::string(total, 'z'), "text/plain");
  });
  ASSERT_TRUE(fake.Start());
  LogCapture logs;
  util::StatusOr<Response> r = DoPost(fake.Url("/huge"), "");
  ASSERT_FALSE(r.ok());
  // The code is kInvalid here, while a body cut short gives kIo; both are logged as a failure to
  // read the body.
  EXPECT_EQ(r.status().code(), util::Code::kInvalid) << r.status().message();
  EXPECT_NE(logs.Text().find("ERROR - Failed to read POST response body:" + r.status().message()),
            std::string::npos)
      << logs.Text();
}

TEST(PostFailures, GuardTurnsAnExceptionIntoALoggedError) {
  LogCapture logs;
  // The callable throws at once, so nothing connects to this address; it is there to appear in the
  // message. The exception's own text "boom" is not part of the returned message.
  util::StatusOr<Response> r =
      internal::Guarded("http://127.0.0.1:1/p",
                        []() -> util::StatusOr<Response> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "请求接口异常，接口地址：http://127.0.0.1:1/p");
  EXPECT_NE(logs.Text().find("ERROR - 请求接口异常，接口地址：http://127.0.0.1:1/p"),
            std::string::npos);
}

TEST(PostFailures, ExceptionInsideAnExchangeReachesTheGuard) {
  Seen seen;
  FakeServer fake;
  echo(fake, seen);
  ASSERT_TRUE(fake.Start());
  int before = openFds();
  internal::Request req;
  req.url = fake.Url("/echo") + "?https";  // a handle of its own, closed on the way out
  // Runs when body data arrives, so the exception starts in the middle of a transfer.
  req.on_body = [](std::string_view) -> util::Status { throw std::bad_alloc(); };
  // Perform does not turn the exception into a status. It leaves with its type intact, for a
  // caller such as Guarded to handle.
  EXPECT_THROW(internal::Perform(req), std::bad_alloc);
  // The server's end of the connection lives in this process too and closes on another thread,
  // hence the wait before the counts match.
  EXPECT_TRUE(testsupport::WaitFor([&] { return openFds() == before; }, std::chrono::seconds(2)));
}

// ---- time limits -------------------------------------------------------------------------------

TEST(TimeLimits, DoPostExEndsASilentExchangeAtItsLimit) {
  SilentListener silent;
  // For https the silence already begins in the handshake, so the limit has to cover setting up
  // the connection and not just waiting for the answer.
  for (std::string scheme : {"http", "https"}) {
    std::string url = scheme + "://127.0.0.1:" + std::to_string(silent.port()) + "/p";
    LogCapture logs;
    auto start = Clock::now();
    // The limit is in milliseconds. The check below accepts 350 or more, which allows 50 for
    // differences between timers.
    util::StatusOr<Response> r = DoPostEx(url, "b", 400);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok()) << scheme;
    EXPECT_EQ(r.status().code(), util::Code::kTimeout) << scheme << ": " << r.status().message();
    // Not before the limit; the upper bound only says it ended, with room for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(350)) << scheme;
    EXPECT_LT(took, std::chrono::seconds(20)) << scheme;
    EXPECT_NE(logs.Text().find("POST request failed:"), std::string::npos) << logs.Text();
  }
}

TEST(TimeLimits, CallsWithoutALimitGiveUpWhenNothingMoves) {
  // These two calls take no limit from the caller, so the client's own no-progress limit has to
  // end them. It is lowered to one second to keep the test short.
  testsupport::ScopedOverride limit(internal::SetNoProgressLimitForTesting,
                                    std::chrono::seconds(1));
  SilentListener silent;
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/p";
  TempDir dir;
  auto start = Clock::now();
  LogCapture logs;
  // A starting value for the worker to overwrite; if the call never ran, this text would show in
  // the failure message.
  util::StatusOr<Response> post = util::Status::Error("not run");
  util::Status down;
  // Both calls wait at the same time, so the test takes about one limit and not two. Each thread
  // writes its own result, which is read only after the join.
  std::thread a([&] { post = DoPost(url, "b"); });
  std::thread b([&] { down = DownFile(url, dir / "f"); });
  a.join();
  b.join();
  auto took = Clock::now() - start;
  EXPECT_EQ(post.status().code(), util::Code::kTimeout) << post.status().message();
  EXPECT_NE(down.message().find("请求失败: "), std::string::npos) << down.message();
  // DownFile puts its own prefix before the message but keeps the code of the failed exchange.
  EXPECT_EQ(down.code(), util::Code::kTimeout) << down.message();
  // Without the limit both would wait on the silent peer until the suite's own time-out.
  EXPECT_LT(took, std::chrono::seconds(30));
}

// ---- client choice -----------------------------------------------------------------------------

TEST(ClientChoice, SharedClientReusesConnectionsAndHttpsSubstringGetsAClientOfItsOwn) {
  Seen seen;
  FakeServer fake;
  echo(fake, seen);
  // Without keep-alive the server would end the connection after each request, and the shared
  // client would have nothing to reuse.
  ASSERT_TRUE(fake.Start(0, /*keep_alive=*/true));
  ASSERT_TRUE(DoPost(fake.Url("/echo"), "1").ok());
  ASSERT_TRUE(DoPost(fake.Url("/echo"), "2").ok());
  // A plain-http address whose query mentions https: still plain HTTP, but never reused.
  util::StatusOr<Response> third = DoPost(fake.Url("/echo?next=https"), "3");
  ASSERT_TRUE(third.ok()) << third.status().message();
  EXPECT_EQ(third->body, "got:3");
  ASSERT_TRUE(DoPost(fake.Url("/echo?next=https"), "4").ok());
  // The record was written on the server's threads, so reading it takes the same lock as the
  // handler.
  std::lock_guard<std::mutex> lock(seen.mu);
  ASSERT_EQ(seen.remotePorts.size(), 4u);
  EXPECT_EQ(seen.remotePorts[0], seen.remotePorts[1]);
  // The choice goes by the text "https" anywhere in the address, so this plain request still left
  // the shared connection.
  EXPECT_NE(seen.remotePorts[2], seen.remotePorts[1]);
  // Two calls that each get their own client do not share a connection with each other either.
  EXPECT_NE(seen.remotePorts[3], seen.remotePorts[2]);
}

TEST(ClientChoice, OnlyTheSharedClientTakesTheProxyFromTheEnvironment) {
  // Plays the proxy: it gives the same five-byte answer to whatever it is sent, so the body tells
  // which way a request went.
  auto proxy = FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
  Seen seen;
  FakeServer fake;
  echo(fake, seen);
  ASSERT_TRUE(fake.Start());
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy->port());
  std::optional<testsupport::ScopedEnv> httpProxy(std::in_place, "http_proxy", proxyUrl);
  // Overridden as well, so that an exemption set on the machine running the test does not decide
  // the outcome.
  std::optional<testsupport::ScopedEnv> noProxy(std::in_place, "no_proxy", "");
  util::StatusOr<Response> shared = DoPost(fake.Url("/echo"), "s");
  util::StatusOr<Response> own = DoPost(fake.Url("/echo?https"), "o");
  // Both variables are put back before the first assertion, since a failed ASSERT leaves the test
  // at once.
  httpProxy.reset();
  noProxy.reset();
  ASSERT_TRUE(shared.ok()) << shared.status().message();
  EXPECT_EQ(shared->body, "proxy");
  // Exactly one request: the call with its own client went straight to the server and was answered
  // by the echo handler.
  ASSERT_EQ(proxy->Requests().size(), 1u);
  EXPECT_EQ(proxy->Requests()[0].raw.rfind("POST " + fake.Url("/echo") + " HTTP/1.1\r\n", 0), 0u);
  ASSERT_TRUE(own.ok()) << own.status().message();
  EXPECT_EQ(own->body, "got:o");
}

TEST(ClientChoice, UntrustedCertificateIsRefused) {
  TempDir dir;
  // The subject and the alternative name both match the address used, which leaves the unknown
  // issuer as the reason for refusing it.
  util::Status made = util::RunAndWait(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", dir / "key.pem", "-out", dir / "cert.pem", "-days", "1",
                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(made.ok()) << made.message();
  FakeServer tls(dir / "cert.pem", dir / "key.pem");
  // Counts requests that reached a handler, from threads of the server.
  std::atomic<int> served{0};
  tls.Post("/p", [&](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    ++served;
    res.SetContent("secret", "text/plain");
  });
  tls.Get("/f", [&](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    ++served;
    res.SetContent("zip", "application/zip");
  });
  ASSERT_TRUE(tls.Start());
  LogCapture logs;
  util::StatusOr<Response> r = DoPost(tls.Url("/p"), "b");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("certificate"), std::string::npos) << r.status().message();
  util::Status down = DownFile(tls.Url("/f"), dir / "out");
  // A refused certificate counts as a failed request, not as a failed transfer, so the file is
  // never created.
  EXPECT_EQ(down.message().rfind("请求失败: ", 0), 0u) << down.message();
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  EXPECT_EQ(served, 0);
}

TEST(ClientChoice, SharedClientServesConcurrentCallers) {
  Seen seen;
  FakeServer fake;
  echo(fake, seen);
  ASSERT_TRUE(fake.Start());
  // Matching answers are counted and compared once, after the threads are joined, with 8 x 10 =
  // 80.
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Each call sends a text of its own, for example "0-9", so mixed-up answers between
        // threads cannot match by chance.
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        util::StatusOr<Response> r = DoPost(fake.Url("/echo"), body);
        if (r.ok() && r->body == "got:" + body) ++good;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(good, 80);
}

// ---- DownFile ----------------------------------------------------------------------------------

struct DownCase {
  // Used as the suffix of the generated test name, where only letters, digits and the like are
  // accepted and duplicates are not.
  const char* name;
  int status;
  std::string disposition;  // empty: none
  bool chunked;
  std::string error;  // empty: success
};

class DownFileRefusal : public ::testing::TestWithParam<DownCase> {};

TEST_P(DownFileRefusal, ChecksTheAnswerBeforeTouchingTheDisk) {
  const DownCase& c = GetParam();
  FakeServer fake;
  fake.Get("/pkg", [&c](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    // The handler sends both the status and the header, so a case can combine two reasons for
    // refusal and show which one is reported.
    res.status = c.status;
    if (!c.disposition.empty()) res.SetHeader("Content-Disposition", c.disposition);
    if (c.chunked) {
      res.SetContent("PK", "application/zip");
      // The body then goes out in chunks and the answer carries no length to check.
      res.chunked = true;
    } else {
      res.SetContent("PKzipbytes", "application/zip");
    }
  });
  ASSERT_TRUE(fake.Start());
  TempDir dir;
  std::string out = dir / "update.zip";
  // If a refused download had opened the file, these bytes would be gone, so their presence proves
  // the order of the checks.
  testsupport::WriteFile(out, "old");
  OutputCapture stdoutCapture;
  util::Status st = DownFile(fake.Url("/pkg"), out);
  std::string printed = stdoutCapture.Stop();
  if (c.error.empty()) {
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(testsupport::ReadFile(out), "PKzipbytes");
    EXPECT_EQ(printed, "\n下载完成\n");
  } else {
    EXPECT_EQ(st.message(), c.error);
    EXPECT_EQ(testsupport::ReadFile(out), "old");
    // The completion line is for successful downloads; a refusal leaves standard output empty.
    EXPECT_EQ(printed, "");
  }
}

// Of the two faults in "ExeBeforeStatus" the file name wins, so the header is examined before the
// status. The name check is a plain, case-sensitive search for "exe", which is why
// "flexeditor.zip" fails and "UPDATE.EXE" does not. Any status but 200 listed here is an error,
// 204 included.
INSTANTIATE_TEST_SUITE_P(
    Answers, DownFileRefusal,
    ::testing::Values(
        DownCase{"Plain", 200, "", false, ""},
        DownCase{"UpperCaseExePasses", 200, "attachment; filename=\"UPDATE.EXE\"", false, ""},
        DownCase{"ExeAtStart", 200, "attachment; filename=\"exeupdate.zip\"", false,
                 "更新包为exe，更新包错误"},
        DownCase{"ExeInsideAWord", 200, "attachment; filename=\"flexeditor.zip\"", false,
                 "更新包为exe，更新包错误"},
        DownCase{"ExeBeforeStatus", 404, "attachment; filename=\"a.exe\"", false,
                 "更新包为exe，更新包错误"},
        DownCase{"NotFound", 404, "", false, "服务器返回错误状态: 404 Not Found"},
        DownCase{"NoContentOther2xx", 204, "", false, "服务器返回错误状态: 204 No Content"},
        DownCase{"ChunkedWithoutLength", 200, "", true, "附件文件大小为0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DownFile, ZeroLengthIsRefused) {
  auto raw = FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  TempDir dir;
  EXPECT_EQ(DownFile(raw->Url("/pkg"), dir / "f").message(), "附件文件大小为0");
  // Like the other refusals, this one comes before the output file is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "f"));
}

TEST(DownFile, CreatesMissingDirectoriesAndLogsTheAddress) {
  const std::string payload(1 << 20, 'p');
  FakeServer fake;
  fake.Get("/pkg", [&](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    res.SetContent(payload, "application/zip");
  });
  ASSERT_TRUE(fake.Start());
  TempDir dir;
  // None of a, b and c exists yet, so the download has to make the whole chain.
  std::string out = dir / "a/b/c/update.zip";
  LogCapture logs;
  OutputCapture quiet;
  ASSERT_TRUE(DownFile(fake.Url("/pkg"), out).ok());
  EXPECT_EQ(testsupport::ReadFile(out), payload);
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  // Write permission for group or others must not be set. Comparing for equality would depend on
  // the umask: under 027 the mode is 0750, which passes here as well.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  EXPECT_NE(logs.Text().find("INFO - 请求地址：" + fake.Url("/pkg")), std::string::npos);
}

TEST(DownFile, BrokenTransferKeepsThePartialFile) {
  auto raw = FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  TempDir dir;
  util::Status st = DownFile(raw->Url("/pkg"), dir / "f");
  EXPECT_EQ(st.message().rfind("下载失败: ", 0), 0u) << st.message();
  // The bytes that did arrive are kept when the peer breaks off, whereas running out of room
  // removes the file.
  EXPECT_EQ(testsupport::ReadFile(dir / "f"), "0123456789");
}

// The installation root must keep the reserve free: a package is refused at the length it
// announces, and a body that runs past the room left (a chunked answer whose announced length
// lies) is stopped and its partial file removed.
TEST(DownFile, PackageThatWouldEatTheReserveIsRefusedOrStopped) {
  const uint64_t reserve = 4096;
  testsupport::ScopedOverride reserveOverride(util::SetDiskReserveForTesting, reserve);
  testsupport::ScopedOverride available(util::SetAvailableDiskForTesting, std::nullopt);
  const std::string body(16, 'z');
  struct Case {
    const char* name;
    std::string response;
    // How many bytes may be written before the reserve is touched.
    uint64_t room;
    std::string error;                // empty: downloaded
    std::optional<std::string> left;  // the file afterwards; nullopt: none
  } cases[] = {
      {"fits", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + body, 16, "", body},
      {"announced beyond the room", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + body, 15,
       "磁盘空间不足: 更新包 16 字节, 须保留 4096 字节空闲", "old"},
      {"body beyond the room",
       "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n"
       "10\r\n" +
           body + "\r\n0\r\n\r\n",
       8, "下载失败: 磁盘空间不足: 更新包 16 字节, 须保留 4096 字节空闲", std::nullopt},
  };
  // A 16-byte body fits a room of 16, because exactly the reserve then remains. At 15 the
  // announced length is enough to refuse it, and the old file survives. In the third case 4
  // announced bytes fit into 8, so the file is opened; the chunk then brings 16 (hex 10), and the
  // count of received bytes stops it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = FakeServer::Raw(c.response);
    TempDir dir;
    testsupport::WriteFile(dir / "update.zip", "old");
    // Sets what the client believes to be free on the disk, for example 4096 + 15 = 4111.
    available.Set(reserve + c.room);
    OutputCapture quiet;
    util::Status st = DownFile(raw->Url("/pkg"), dir / "update.zip");
    EXPECT_EQ(st.message(), c.error);
    if (c.left) {
      EXPECT_EQ(testsupport::ReadFile(dir / "update.zip"), *c.left);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "update.zip"));
    }
  }
}

TEST(PostLogging, PlatformAnswerWithLineBreaksIsOneLineInTheDailyLog) {
  FakeServer fake;
  fake.Post("/registerdevice", [](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    // The answer contains a CR LF followed by text in the form of a log line. Written out as it
    // stands, it would look like a second entry from another source file.
    res.SetContent("{}\r\n2025-03-01 09:05:08.000  business.cc:1  INFO - 更新成功", "text/plain");
  });
  ASSERT_TRUE(fake.Start());
  LogCapture logs;
  util::StatusOr<Response> r = DoPostJson(fake.Url("/registerdevice"), util::json::Json::object());
  ASSERT_TRUE(r.ok()) << r.status().message();
  std::string text = logs.Text();
  // The two control bytes appear as the visible text \x0d\x0a, so the answer stays on the line
  // that began with its address.
  EXPECT_NE(
      text.find(",Response:{}\\x0d\\x0a2025-03-01 09:05:08.000  business.cc:1  INFO - 更新成功\n"),
      std::string::npos)
      << text;
  // Every line of the file is one the logger began: none starts with the forged head.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The expression demands a head naming httpclient.cc at the start of each line. The head
    // inside the answer names business.cc and would fail if it began a line.
    EXPECT_TRUE(
        std::regex_search(line, std::regex(R"(^\d{4}-\d{2}-\d{2} [\d:.]+  httpclient\.cc:\d+  )")))
        << line;
  }
}

TEST(DownFile, ExchangeAndLocalFailures) {
  TempDir dir;
  testsupport::WriteFile(dir / "file", "x");
  FakeServer fake;
  fake.Get("/pkg", [](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    res.SetContent("zip", "application/zip");
  });
  // One request per connection (the default): the fake's own side of a finished exchange must
  // not linger in the descriptor count.
  ASSERT_TRUE(fake.Start());
  // Nothing listens on this port, so the connection is refused at once.
  int refused = testsupport::FreePort();
  // The last two cases reach the server and fail on the disk: one needs a directory inside a
  // regular file, the other names a directory as the output file. Their code is not checked, as it
  // describes no exchange. The "?https" in them avoids the shared client, so no pooled connection
  // changes the count.
  struct {
    std::string url, out, prefix;
    std::optional<util::Code> code;  // of a failed exchange
  } cases[] = {
      {"", dir / "o", "创建请求失败: ", util::Code::kInvalid},
      {"http://127.0.0.1:" + std::to_string(refused) + "/pkg", dir / "o",
       "请求失败: ", util::Code::kRefused},
      {fake.Url("/pkg?https"), dir / "file/sub/o", "创建目录失败: ", std::nullopt},
      {fake.Url("/pkg?https"), dir.path(), "创建文件失败: ", std::nullopt},
  };
  // The shared client keeps descriptors of its own (pooled handles, wake-up pairs) once used; warm
  // it up so only descriptors left behind by the failures below show in the count.
  {
    OutputCapture quiet;
    (void)DownFile(fake.Url("/pkg"), dir / "warm");
  }
  int before = openFds();
  for (const auto& c : cases) {
    util::Status st = DownFile(c.url, c.out);
    EXPECT_EQ(st.message().rfind(c.prefix, 0), 0u) << c.url << " -> " << st.message();
    if (c.code) {
      EXPECT_EQ(st.code(), *c.code) << c.url << " -> " << st.message();
    }
  }
  // Descriptors on the server's side close on its own thread, so the count is polled. It may end
  // lower than before if the shared client lets go of something.
  EXPECT_TRUE(testsupport::WaitFor([&] { return openFds() <= before; }, std::chrono::seconds(2)));
}

// ---- UploadFilesWithParams ---------------------------------------------------------------------

TEST(Upload, MultipartFormIsExactlyTheInMemoryFormat) {
  auto raw = FakeServer::Raw("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
  TempDir dir;
  testsupport::WriteFile(dir / "web-2024-05-01.log", "line1\r\nline2");
  testsupport::WriteFile(dir / "sub/empty.log", "");
  // The files keep the order of the list, and each part shows just the last component of the path,
  // so sub/empty.log becomes empty.log. The empty file still gets a part.
  UploadResult r =
      UploadFilesWithParams({dir / "web-2024-05-01.log", dir / "sub/empty.log"}, raw->Url("/up"),
                            "file", {{"operid", "42"}, {"b", "x\"y"}});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.statusCode, 201);
  ASSERT_EQ(raw->Requests().size(), 1u);
  const std::string req = raw->Requests()[0].raw;
  std::smatch m;
  // The boundary is new for each call, so it is read from the header, 60 lowercase hex digits, and
  // then used to build the expected body.
  ASSERT_TRUE(std::regex_search(
      req, m, std::regex("\r\nContent-Type: multipart/form-data; boundary=([0-9a-f]{60})\r\n")))
      << req;
  const std::string b = m[1];
  // Skips the four bytes of the blank line that ends the headers.
  const std::string body = req.substr(req.find("\r\n\r\n") + 4);
  // Files come first and the fields after them, ordered by key: b before operid, although they
  // were passed the other way round. The CR LF before a boundary belongs to the boundary, not to
  // the content. The quote in the field's value is sent unescaped.
  EXPECT_EQ(body,
            "--" + b + "\r\n" +
                "Content-Disposition: form-data; name=\"file\"; filename=\"web-2024-05-01.log\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n"
                "line1\r\nline2"
                "\r\n--" +
                b + "\r\n" +
                "Content-Disposition: form-data; name=\"file\"; filename=\"empty.log\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n"
                "\r\n--" +
                b + "\r\n" +
                "Content-Disposition: form-data; name=\"b\"\r\n\r\nx\"y"
                "\r\n--" +
                b + "\r\n" +
                "Content-Disposition: form-data; name=\"operid\"\r\n\r\n42"
                "\r\n--" +
                b + "--\r\n");
  // The length is announced in advance and has to equal the multipart body down to the last
  // boundary.
  EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_EQ(req.find("Expect:"), std::string::npos);
  EXPECT_EQ(req.rfind("POST /up HTTP/1.1\r\n", 0), 0u);
}

TEST(Upload, ServerParsesFilesAndFieldsAndBoundaryIsFreshEachCall) {
  FakeServer fake;
  std::mutex mu;
  std::vector<testsupport::FakeRequest> seen;
  fake.Post("/up", [&](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(req);
    // As with the POST calls, an error status is an answer: the upload's status is ok and 500 is
    // left for the caller to judge.
    res.status = 500;
    res.SetContent("later", "text/plain");
  });
  ASSERT_TRUE(fake.Start());
  TempDir dir;
  std::string big(2 << 20, '\0');
  // Runs through all byte values, NUL, CR and LF among them. The term i / 4096 shifts the pattern
  // from one 4096-byte block to the next: block 0 begins with 0 and block 1 with 1, so a lost or
  // repeated block changes the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  testsupport::WriteFile(dir / "big.bin", big);
  // Sends the same upload twice, so that the two boundaries can be compared at the end.
  for (int i = 0; i < 2; ++i) {
    UploadResult r =
        UploadFilesWithParams({dir / "big.bin"}, fake.Url("/up"), "logs", {{"k", "中文"}});
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.body, "later");
    EXPECT_EQ(r.statusCode, 500);
  }
  ASSERT_EQ(seen.size(), 2u);
  const auto& parts = seen[0].parts;
  ASSERT_EQ(parts.size(), 2u);
  const testsupport::FormPart* logs = seen[0].Part("logs");
  ASSERT_NE(logs, nullptr);
  EXPECT_EQ(logs->filename, "big.bin");
  EXPECT_EQ(logs->contentType, "application/octet-stream");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 2 MiB.
  EXPECT_TRUE(logs->content == big);
  const testsupport::FormPart* k = seen[0].Part("k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->content, "中文");
  // The boundary is part of this header, so different values mean different boundaries.
  EXPECT_NE(seen[0].Header("Content-Type"), seen[1].Header("Content-Type"));
}

TEST(Upload, OnlyFieldsWhenNoFiles) {
  auto raw = FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // An empty file list is not an error; the form is sent with its fields alone.
  UploadResult r = UploadFilesWithParams({}, raw->Url("/up"), "file", {{"a", "1"}});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.statusCode, 200);
  ASSERT_EQ(raw->Requests().size(), 1u);
  std::string req = raw->Requests()[0].raw;
  std::string body = req.substr(req.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.find("filename"), std::string::npos);
  // The field's value must be followed directly by the next boundary, with nothing in between.
  EXPECT_NE(body.find("name=\"a\"\r\n\r\n1\r\n--"), std::string::npos) << body;
}

TEST(Upload, FailuresBeforeAnAnswerGiveStatusZeroAndSendNothing) {
  auto raw = FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  TempDir dir;
  testsupport::WriteFile(dir / "a.log", "a");
  testsupport::MakeDirs(dir / "d");
  const int refusedPort = testsupport::FreePort();  // its hold is open from here on
  int before = openFds();
  // The second file is missing. The upload must fail before it connects, although the first file
  // is fine, and must not leave that first file open.
  UploadResult missing =
      UploadFilesWithParams({dir / "a.log", dir / "nope.log"}, raw->Url("/up"), "file", {});
  EXPECT_EQ(missing.statusCode, 0);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.status.message(), "open " + (dir / "nope.log") + ": no such file or directory");
  // A directory is named where a file is expected, and it has to be turned down before anything is
  // sent.
  UploadResult directory = UploadFilesWithParams({dir / "d"}, raw->Url("/up"), "file", {});
  EXPECT_EQ(directory.statusCode, 0);
  EXPECT_FALSE(directory.status.ok());
  // The "?https" selects a client of the call's own, so the count below is not changed by handles
  // the shared client would keep.
  UploadResult refused = UploadFilesWithParams(
      {dir / "a.log"}, "http://127.0.0.1:" + std::to_string(refusedPort) + "/?https", "file", {});
  EXPECT_EQ(refused.statusCode, 0);
  EXPECT_EQ(refused.status.code(), util::Code::kRefused) << refused.status.message();
  // No waiting is needed here: none of the three calls got as far as a connection with a server
  // thread behind it.
  EXPECT_EQ(openFds(), before);
  EXPECT_TRUE(raw->Requests().empty());
}

TEST(Upload, AnswerCutShortKeepsItsStatus) {
  auto raw = FakeServer::Raw("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 50\r\n\r\nshort");
  TempDir dir;
  testsupport::WriteFile(dir / "a.log", "a");
  UploadResult r = UploadFilesWithParams({dir / "a.log"}, raw->Url("/up"), "file", {});
  // The status line had arrived, so 502 is reported next to the read error; the five bytes
  // received are dropped and not passed on as a body.
  EXPECT_EQ(r.status.code(), util::Code::kIo) << r.status.message();
  EXPECT_EQ(r.statusCode, 502);
  EXPECT_EQ(r.body, "");
}

// A CA made for the test, and a certificate it issued for 127.0.0.1. Servers using it are trusted
// only through the test-only CA seam, set for the fixture's lifetime.
class TestCa {
 public:
  // Makes the CA first, then a key and request for the server, then signs the request. The CA is
  // installed as trusted at the end, when all files exist.
  TestCa() {
    auto run = [](const std::vector<std::string>& args) {
      util::Status st = util::RunAndWait("openssl", args);
      // Throws because gtest's fatal assertions return from the function and cannot be used in a
      // constructor.
      if (!st.ok()) throw std::runtime_error("openssl: " + st.message());
    };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {
        "req",           "-x509", "-days",        "1", "-subj", "/CN=oriq test CA", "-keyout",
        dir_ / "ca.key", "-out",  dir_ / "ca.pem"};
    // Goes in after "req" and "-x509", so the key options stand among the other options of the
    // subcommand.
    ca.insert(ca.begin() + 2, ec.begin(), ec.end());
    run(ca);
    std::vector<std::string> csr = {"req", "-subj", "/CN=127.0.0.1",    "-keyout",
                                    key(), "-out",  dir_ / "server.csr"};
    // There is no "-x509" here, so the options go in directly after "req"; the result is a signing
    // request, not a certificate.
    csr.insert(csr.begin() + 1, ec.begin(), ec.end());
    run(csr);
    // The request holds just a subject, so the address the certificate is valid for is added from
    // this file when it is signed.
    testsupport::WriteFile(dir_ / "san.ext", "subjectAltName=IP:127.0.0.1\n");
    run({"x509", "-req", "-in", dir_ / "server.csr", "-CA", dir_ / "ca.pem", "-CAkey",
         dir_ / "ca.key", "-CAcreateserial", "-days", "1", "-extfile", dir_ / "san.ext", "-out",
         cert()});
    util::SetTestCaFileForTesting(dir_ / "ca.pem");
  }
  // Runs before dir_ is destroyed, so the client is told to forget the CA file while it still
  // exists.
  ~TestCa() { util::SetTestCaFileForTesting(std::nullopt); }
  // The trusted CA is a process-wide setting, and the destructor of a copy would clear it while
  // the first object is still in use.
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // This path and the key's lie in dir_, so they are meant for use while this object lives.
  std::string cert() const { return dir_ / "server.pem"; }
  std::string key() const { return dir_ / "server.key"; }

 private:
  TempDir dir_;
};

// Redirect policy: an exchange begun on https stays on https, and an upload's file is only ever
// sent to the host it was addressed to. Every server here is on this computer, where no redirect
// ever leads, so each rule shows in which refusal comes first.
TEST(Redirects, HttpsStaysOnHttpsAndUploadsStayOnTheirHost) {
  // Declared before the servers, which are started with its certificate and key and so stop before
  // it goes.
  TestCa ca;
  FakeServer tls(ca.cert(), ca.key());
  FakeServer plain;
  std::mutex mu;
  std::vector<std::string> sunk;  // "<server>:<body>" of every request that reached a sink
  // Makes a handler that notes what reached it. The name is copied into it, because the parameter
  // ends with this call while the handler stays registered.
  auto sink = [&](const std::string& name) {
    return [&, name](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
      std::lock_guard<std::mutex> lock(mu);
      // An upload arrives as a form and a plain POST as a bare body; both are reduced to the
      // content that was sent.
      sunk.push_back(name + ":" + (req.IsMultipart() ? req.PartContent("file") : req.body));
      res.SetContent(name + " sink", "text/plain");
    };
  };
  // The target is a function evaluated when the request arrives, since the servers' ports are not
  // known while the handlers are registered.
  auto redirect = [](std::function<std::string()> location) {
    return [location](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
      // A 307 asks for the same method and body again, so following it would hand over the POST's
      // body or the upload's file.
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
      // The record is shared by the cases, so what an earlier one left must not count for this
      // one.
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
        // The 307 that was not followed is not given to the caller as the server's answer; the
        // status stays 0.
        EXPECT_EQ(r.statusCode, 0);
      }
    } else {
      util::StatusOr<Response> r = DoPost(c.url, "b");
      if (r.ok()) body = r->body;
      st = r.status();
    }
    // An empty expected answer stands for a failed exchange, so success and answer have to agree.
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
  // Answers whatever it is asked, so a redirect that got through would show as a success and in
  // the request count.
  target.Answer(200, "reached", "text/plain");
  ASSERT_TRUE(target.Start());
  const std::string port = std::to_string(target.port());
  std::mutex mu;
  // Changed by the loop before each request and read by the handler on the server's thread, both
  // under mu. This way one origin serves all combinations.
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
  // The shown text follows the address as parsed: LocalHost appears in lower case and the IPv6
  // address without its brackets. For agent.localhost the address connected to is added, because
  // the name alone did not give it away. The last target is not on this computer and tests the
  // call that follows no redirect.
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
      // The call whose redirect policy is under test; the body would show up at the target if a
      // redirect were followed with it.
      util::StatusOr<Response> r = DoPost(origin.Url("/r"), "secret-token", {}, c.redirects);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().code(), util::Code::kRefused);
      // 307 and 308 would send the body again: to another host that is refused before the
      // address is even looked at.
      bool resends = status == 307 || status == 308;
      // With 302 the request to agent.localhost becomes a GET without the body, so it goes on
      // until the address is known to be 127.0.0.1. With 307 it is stopped earlier, at the name.
      // The other cases show the same text for all five codes.
      std::string shown = resends && c.shown == "(agent.localhost at 127.0.0.1)"
                              ? "redirect to another host refused (agent.localhost)"
                              : c.shown;
      EXPECT_NE(r.status().message().find(shown), std::string::npos) << r.status().message();
      // The word must appear once in the log, so a refusal is not logged a second time on its way
      // out.
      EXPECT_EQ(testsupport::Count(logs.Text(), "refused"), 1) << logs.Text();
      // The count covers all cases so far, so a request let through by an earlier one would show
      // here as well.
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

  // Parent and child take turns over two pipes. The child leaves the parent's network and reports
  // through ready; the parent then creates the veth pair, moves one end to the child and writes to
  // go; the child sets up its end and starts the server. An early return leaves up_ false.
  RemoteHost() {
    int go[2], ready[2];
    if (::pipe(go) != 0 || ::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      char c = 0;
      // The report must come after unshare: the parent moves vb by the child's pid, and before
      // this step that would still mean the parent's own namespace.
      if (::unshare(CLONE_NEWNET) != 0 || ::write(ready[1], &c, 1) != 1 ||
          ::read(go[0], &c, 1) != 1) {
        ::_exit(1);
      }
      testsupport::Ip({"link", "set", "lo", "up"});
      // The device vb exists here only once the parent has moved it, which is why the child waited
      // on go.
      testsupport::Ip({"addr", "add", std::string(kAddress) + "/24", "dev", "vb"});
      testsupport::Ip({"link", "set", "vb", "up"});
      FakeServer echo;
      echo.Handle("*", "*",
                  [](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
                    // A relative target stays on the same host and port, so this is the redirect
                    // on which a body may be sent again.
                    if (req.path == "/again") return res.Redirect("/echo", 307);
                    res.SetContent(req.method + ":" + req.body, "text/plain");
                  });
      if (!echo.StartOn(kAddress, kPort)) ::_exit(1);
      // The child must not return into the test code it was forked from, so it waits here until
      // the destructor kills it.
      for (;;) ::pause();
    }
    char c = 0;
    if (pid_ < 0 || ::read(ready[0], &c, 1) != 1) return;
    testsupport::Ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    // Moves the far end into the namespace of the child; va stays here and gets the neighbouring
    // address.
    testsupport::Ip({"link", "set", "vb", "netns", std::to_string(pid_)});
    testsupport::Ip({"addr", "add", "10.79.0.1/24", "dev", "va"});
    testsupport::Ip({"link", "set", "va", "up"});
    if (::write(go[1], &c, 1) != 1) return;
    // The server starts some time after the signal, so a POST is tried until it is answered. The
    // object counts as up once a real exchange has worked.
    up_ = testsupport::WaitFor([] { return DoPost(Url("/echo"), "").ok(); });
  }
  // Kills the child and collects it, so neither the server nor a zombie outlives the test. Without
  // a successful fork there is nothing to end.
  ~RemoteHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return up_; }
  // Static, so that handlers and the constructor's wait can build an address without an object.
  static std::string Url(const std::string& path) {
    return "http://" + std::string(kAddress) + ":" + std::to_string(kPort) + path;
  }

 private:
  // Remains -1 until fork, and the destructor acts on positive values only.
  pid_t pid_ = -1;
  bool up_ = false;
};

// Redirects to another computer are followed as the host check allows: a 301, 302 or 303 as a GET
// without the body, a 307 or 308 with the body only on the same host and port; a call that
// follows no redirect follows none there either.
TEST(Redirects, ToAnotherComputerTheBodyStaysWithItsFirstHost) {
  // The body runs in a network of its own and reports whether it could run at all. An ASSERT
  // inside it leaves the lambda, not the surrounding test.
  bool ran = testsupport::InPrivateNetwork([] {
    // In a new namespace the loopback device starts out down, and the origin server on this
    // computer needs it.
    testsupport::Ip({"link", "set", "lo", "up"});
    RemoteHost remote;
    ASSERT_TRUE(remote.up());
    FakeServer origin;  // on this computer: the first address is never judged by where it is
    origin.Post("/r", [](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
      // The query is the status to answer with: /r?303 redirects with 303.
      res.Redirect(RemoteHost::Url("/echo"), std::stoi(req.query));
    });
    ASSERT_TRUE(origin.Start());
    struct Case {
      std::string url;
      Redirects redirects;
      std::string answer;  // empty: refused
    };
    // "GET:" is the echo of a GET with an empty body, so it shows both that the method changed and
    // that "secret" stayed behind. A 307 or 308 from the origin would carry the body to another
    // host and is refused, whereas /again on the remote host redirects to itself and gets
    // "POST:secret".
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
  // Creating namespaces needs rights that some machines do not grant; the test is then reported as
  // skipped, not as passed.
  if (!ran) GTEST_SKIP() << "private network namespaces are not permitted here";
}

}  // namespace
}  // namespace client
