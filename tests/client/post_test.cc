// POST calls: what they send and answer, how they fail, and their time limits.
#include "client/httpclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "client/exchange.h"
#include "client/guard.h"
#include "client/testing.h"
#include "httpclient_fixture.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/testing.h"

namespace client {
namespace {

using httpclienttest::echo;
using httpclienttest::openFds;
using httpclienttest::Seen;
using testsupport::FakeServer;
using testsupport::LogCapture;
using testsupport::SilentListener;
using testsupport::TempDir;
using Clock = std::chrono::steady_clock;

// ---- POST operations -------------------------------------------------------------------------

struct PostCase {
  // Becomes the tail of the generated test name through the suite's name generator, so it must be
  // unique in the list and hold just letters and digits, as gtest demands.
  const char* name;
  // Takes the URL as an argument because the fake server's address is known only once the test has
  // started it.
  std::function<util::StatusOr<Response>(const std::string& url)> call;
  // The exact bytes expected on the wire. For the JSON case this is the serialized text, not the
  // value passed in.
  std::string sent;
  std::string contentType;
};

class PostTest : public ::testing::TestWithParam<PostCase> {};

// Each case runs against an echo handler that records the request in seen and answers "got:" plus
// the body, so one round trip checks both directions.
TEST_P(PostTest, SendsBodyWithItsTypeAndLengthAndReturnsAnyStatusAsAnswer) {
  const PostCase& c = GetParam();
  // A 500 must come back as an ok result carrying that status code; an error result is kept for
  // exchanges that yield no complete answer.
  for (int status : {200, 500}) {
    // Declared before the server so that it is destroyed after it, since the server's handler
    // writes into it.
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
    // The length counts bytes, not characters: "héllo <&>" has 9 characters, but é takes two bytes
    // in UTF-8, so the header must read 10. An empty body must still send 0.
    EXPECT_EQ(seen.contentLength, std::to_string(c.sent.size()));
    EXPECT_FALSE(seen.expect);
    // A successful call logs its answer only when made through DoPostJson, the one case with this
    // content type. The plain-text calls must leave the log empty.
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
                   util::json::Json v = {{"b", 1}, {"a", "<&>"}, {"c", {{"z", "中"}, {"y", ""}}}};
                   return DoPostJson(u, v);
                 },
                 R"({"a":"\u003c\u0026\u003e","b":1,"c":{"y":"","z":"中"}})", "application/json"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PostFailures, RefusedConnectionIsLoggedAndReturnedWithEmptyText) {
  int port = testsupport::FreePort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  // The unary plus turns each lambda into a plain function pointer. Without it the three closures
  // have different types and the braced list would not compile.
  for (auto call : {+[](const std::string& u) { return DoPost(u, "b"); },
                    +[](const std::string& u) { return DoPostEx(u, "b", 1000); },
                    +[](const std::string& u) {
                      return DoPostJson(u, util::json::Json{{"a", 1}});
                    }}) {
    // A fresh capture per call, so a line logged by an earlier call cannot satisfy the check for a
    // later one.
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
  LogCapture logs;
  // This failure has its own code and log text, distinct from the "POST request failed:" line used
  // when a connection is refused.
  util::StatusOr<Response> r = DoPost("not a url", "b");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), util::Code::kInvalid) << r.status().message();
  EXPECT_NE(logs.Text().find("ERROR - Failed to create POST request:"), std::string::npos)
      << logs.Text();
}

TEST(PostFailures, OnlyHttpAndHttpsAreSpokenEvenAfterARedirect) {
  TempDir dir;
  // The file really exists, so a failure below cannot be put down to a missing file.
  testsupport::WriteFile(dir / "secret", "do not send");
  auto redirect = FakeServer::Raw("HTTP/1.1 302 Found\r\nLocation: file://" + (dir / "secret") +
                                  "\r\nContent-Length: 0\r\n\r\n");
  // The first URL names the file scheme directly; the second starts as http and reaches it through
  // the Location header, which takes a separate check on redirects.
  for (const std::string& url : {"file://" + (dir / "secret"), redirect->Url("/r")}) {
    LogCapture logs;
    util::StatusOr<Response> r = DoPost(url, "b");
    EXPECT_FALSE(r.ok()) << url;
  }
}

TEST(PostFailures, BodyCutShortIsAReadFailure) {
  // The header promises 100 bytes but 10 arrive. Since the headers were received, this counts as a
  // failed read of the body rather than a failed request, and the 500 does not turn it into an
  // answer.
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
    // One byte more than 64 MiB, that is 67,108,865 bytes. The refusal is kInvalid, which tells it
    // apart from the kIo of a body cut short.
    const size_t total = (64u << 20) + 1;
    res.SetContent(std::string(total, 'z'), "text/plain");
  });
  ASSERT_TRUE(fake.Start());
  LogCapture logs;
  util::StatusOr<Response> r = DoPost(fake.Url("/huge"), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), util::Code::kInvalid) << r.status().message();
  EXPECT_NE(logs.Text().find("ERROR - Failed to read POST response body:" + r.status().message()),
            std::string::npos)
      << logs.Text();
}

TEST(PostFailures, GuardTurnsAnExceptionIntoALoggedError) {
  LogCapture logs;
  // The lambda needs its explicit return type, because a body that only throws would deduce void.
  // The message is compared whole: it names the URL and leaves out the exception's own "boom".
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
  // Taken after the server has started, so its listening socket is part of the baseline.
  int before = openFds();
  internal::Request req;
  req.url = fake.Url("/echo") + "?https";  // a handle of its own, closed on the way out
  req.on_body = [](std::string_view) -> util::Status { throw std::bad_alloc(); };
  // Perform lets the exception through unchanged; turning it into a status is the job of Guarded.
  EXPECT_THROW(internal::Perform(req), std::bad_alloc);
  // Polls instead of comparing once, because the server shares this process and may close its end
  // of the connection a little later.
  EXPECT_TRUE(testsupport::WaitFor([&] { return openFds() == before; }, std::chrono::seconds(2)));
}

// ---- time limits -------------------------------------------------------------------------------

TEST(TimeLimits, DoPostExEndsASilentExchangeAtItsLimit) {
  SilentListener silent;
  // The listener never answers, so http stalls waiting for the response, while https stalls
  // earlier, in the TLS handshake. The limit has to cover both phases.
  for (std::string scheme : {"http", "https"}) {
    std::string url = scheme + "://127.0.0.1:" + std::to_string(silent.port()) + "/p";
    LogCapture logs;
    auto start = Clock::now();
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
  // Shortens the no-progress limit to one second for this test. Being declared first, it is undone
  // last, after both threads have been joined.
  testsupport::ScopedOverride limit(internal::SetNoProgressLimitForTesting,
                                    std::chrono::seconds(1));
  SilentListener silent;
  std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/p";
  TempDir dir;
  auto start = Clock::now();
  LogCapture logs;
  // Starts as an error with no timeout code, so the check below passes only if the thread has
  // stored a real result.
  util::StatusOr<Response> post = util::Status::Error("not run");
  util::Status down;
  // Both calls wait at the same time, so the test pays for the limit roughly once. Each thread
  // writes its own variable, which is read only after join, so no lock is needed.
  std::thread a([&] { post = DoPost(url, "b"); });
  std::thread b([&] { down = DownFile(url, dir / "f"); });
  a.join();
  b.join();
  auto took = Clock::now() - start;
  EXPECT_EQ(post.status().code(), util::Code::kTimeout) << post.status().message();
  EXPECT_NE(down.message().find("请求失败: "), std::string::npos) << down.message();
  EXPECT_EQ(down.code(), util::Code::kTimeout) << down.message();
  // Without the limit both would wait on the silent peer until the suite's own time-out.
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST(PostLogging, PlatformAnswerWithLineBreaksIsOneLineInTheDailyLog) {
  FakeServer fake;
  fake.Post("/registerdevice", [](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    // The text after the line break imitates the head of a log entry from another source file.
    res.SetContent("{}\r\n2025-03-01 09:05:08.000  business.cc:1  INFO - 更新成功", "text/plain");
  });
  ASSERT_TRUE(fake.Start());
  LogCapture logs;
  util::StatusOr<Response> r = DoPostJson(fake.Url("/registerdevice"), util::json::Json::object());
  ASSERT_TRUE(r.ok()) << r.status().message();
  std::string text = logs.Text();
  // The doubled backslashes stand for literal text: CR and LF must appear as \x0d and \x0a. The
  // closing \n requires the whole answer to end on that same line.
  EXPECT_NE(
      text.find(",Response:{}\\x0d\\x0a2025-03-01 09:05:08.000  business.cc:1  INFO - 更新成功\n"),
      std::string::npos)
      << text;
  // Every line of the file is one the logger began: none starts with the forged head.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // An unescaped break would leave a line whose head names business.cc, which fails this pattern
    // because it insists on httpclient.cc and a line number.
    EXPECT_TRUE(
        std::regex_search(line, std::regex(R"(^\d{4}-\d{2}-\d{2} [\d:.]+  httpclient\.cc:\d+  )")))
        << line;
  }
}

}  // namespace
}  // namespace client
