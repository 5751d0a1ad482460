// The tests' own HTTP client and fake server against each other: a fault here would make every
// suite that talks HTTP pass or fail for the wrong reason.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/support.h"

namespace testsupport {
namespace {

// One exchange checks both directions: the handler echoes a header and the body back, and the
// server's record of the request is then compared with what the client was given to send.
TEST(HttpHarness, RequestAndReplyArriveWhole) {
  FakeServer fake;
  fake.Post("/p", [](const FakeRequest& req, FakeResponse& res) {
    res.status = 201;
    // The client sends "X-Custom" and the handler asks for "x-custom"; the reply's "X-Seen" is
    // later read as "x-seen". Header lookup must therefore ignore case on both sides.
    res.SetHeader("X-Seen", req.Header("x-custom"));
    res.SetContent("got:" + req.body, "text/plain");
  });
  ASSERT_TRUE(fake.Start());
  HttpClient cli(fake.port());
  // The explicit length of 8 keeps the NUL and what follows it; without it the string would end
  // after "a". The blank line inside must not be taken for the end of a message head.
  std::string body("a\0b\r\n\r\nc", 8);
  HttpResult res = cli.Post("/p?q=1", body, "application/octet-stream", {{"X-Custom", "v"}});
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->reason, "Created");
  EXPECT_EQ(res->Header("x-seen"), "v");
  EXPECT_EQ(res->body, "got:" + body);
  std::vector<FakeRequest> seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/p?q=1");
  // The handler was registered for "/p" alone, so the query must be split off before a handler is
  // chosen, while target keeps the text as sent.
  EXPECT_EQ(seen[0].path, "/p");
  EXPECT_EQ(seen[0].query, "q=1");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].Header("Content-Length"), "8");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/octet-stream");
  // Nothing claims other paths or methods.
  res = cli.Get("/p");
  ASSERT_TRUE(res);
  // The path is known, but only for POST, so the method has to count in the match too.
  EXPECT_EQ(res->status, 404);
}

// Each reply goes out as raw bytes, so the client meets framings a well-behaved server would not
// send. In the chunked case size 2 gives "ab", and hex A gives ten digits with its extension
// skipped; the trailer stays out of the 12-byte body. A broken reply must yield an error, not a
// shortened body.
TEST(HttpHarness, ReplyFramingsAreReadOrReportedAsBroken) {
  struct Case {
    const char* name;
    std::string reply;
    std::string body;  // expected; unused when broken
    bool broken;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA", "abc", false},
      {"chunked with trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nA;x=1\r\n0123456789\r\n"
       "0\r\nT: 1\r\n\r\n",
       "ab0123456789", false},
      {"to the close", "HTTP/1.1 200 OK\r\n\r\nuntil close", "until close", false},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "", false},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "", true},
      {"chunk cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "", true},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", "", true},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "", true},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = FakeServer::Raw(c.reply);
    HttpClient cli(raw->port());
    HttpResult res = cli.Get("/");
    EXPECT_EQ(static_cast<bool>(res), !c.broken) << res.error();
    if (res) {
      EXPECT_EQ(res->body, c.body);
    }
  }
}

TEST(HttpHarness, ServerMisbehavesOnRequest) {
  FakeServer fake;
  fake.Get("/cut", [](const FakeRequest&, FakeResponse& res) {
    res.SetContent("half", "text/plain");
    // Eight bytes are announced and "half" has four, so the client must report the missing four
    // instead of returning what it got.
    res.announcedLength = 8;
  });
  fake.Get("/chunked", [](const FakeRequest&, FakeResponse& res) {
    res.SetContent("in chunks", "text/plain");
    res.chunked = true;
  });
  fake.Get("/drop", [](const FakeRequest&, FakeResponse& res) { res.closeWithoutReply = true; });
  fake.Get("/redirect", [](const FakeRequest&, FakeResponse& res) { res.Redirect("/x", 307); });
  ASSERT_TRUE(fake.Start());
  HttpClient cli(fake.port());
  EXPECT_FALSE(cli.Get("/cut"));
  EXPECT_FALSE(cli.Get("/drop"));
  HttpResult res = cli.Get("/chunked");
  ASSERT_TRUE(res) << res.error();
  // The header shows that the reply really travelled in chunks; otherwise the body check would
  // pass without testing them.
  EXPECT_EQ(res->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(res->body, "in chunks");
  res = cli.Get("/redirect");
  ASSERT_TRUE(res) << res.error();
  // The client hands back the redirect itself. Had it followed to /x, which has no handler, the
  // status would be 404.
  EXPECT_EQ(res->status, 307);
  EXPECT_EQ(res->Header("Location"), "/x");
}

TEST(HttpHarness, KeepAliveReusesOneConnectionOnlyWhenBothSidesKeepIt) {
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "one request each");
    FakeServer fake;
    fake.Answer(200, "ok", "text/plain");
    ASSERT_TRUE(fake.Start(0, keep));
    HttpClient cli(fake.port());
    cli.SetKeepAlive(keep);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cli.Get("/"));
    std::vector<FakeRequest> seen = fake.Requests();
    ASSERT_EQ(seen.size(), 3u);
    // The client's source port identifies the connection: requests sharing one TCP connection show
    // the same port, separate connections different ones.
    EXPECT_EQ(seen[0].remotePort == seen[2].remotePort, keep);
    // HTTP/1.1 connections persist by default, so a client that keeps its connection sends no
    // Connection header.
    EXPECT_EQ(seen[0].Header("Connection"), keep ? "" : "close");
  }
}

TEST(HttpHarness, MultipartPartsAreSplitAsSent) {
  FakeServer fake;
  fake.Answer(200, "", "text/plain");
  ASSERT_TRUE(fake.Start());
  // The first content holds a NUL and a line break followed by two dashes, which is how a
  // delimiter starts, so only the full boundary may split parts. Two parts share a name, and one
  // of them is empty: both must survive, in order.
  std::vector<FormPart> parts = {
      {"file", std::string("bin\0\r\n--x", 9), "a.bin", "application/octet-stream"},
      {"name", "value", "", ""},
      {"name", "", "", ""},
  };
  ASSERT_TRUE(HttpClient(fake.port()).PostForm("/form", parts));
  std::vector<FakeRequest> seen = fake.Requests();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].parts.size(), parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(seen[0].parts[i].name, parts[i].name) << i;
    EXPECT_EQ(seen[0].parts[i].content, parts[i].content) << i;
    EXPECT_EQ(seen[0].parts[i].filename, parts[i].filename) << i;
    EXPECT_EQ(seen[0].parts[i].contentType, parts[i].contentType) << i;
  }
  // With a repeated name the first part is returned, here "value" and not the empty one.
  EXPECT_EQ(seen[0].PartContent("name"), "value");
}

// A silent peer ends a call at the client's limit, and a hanging handler ends at Stop: neither
// holds a test for longer than the limits it set.
TEST(HttpHarness, SilencesAreBounded) {
  SilentListener silent;
  HttpClient quiet(silent.port());
  quiet.SetTimeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(quiet.Get("/"));

  FakeServer fake;
  fake.Answer(200, "late", "text/plain", std::chrono::minutes(10));
  ASSERT_TRUE(fake.Start());
  HttpClient cli(fake.port());
  cli.SetTimeout(std::chrono::milliseconds(300));
  EXPECT_FALSE(cli.Get("/"));
  // The request must have arrived before Stop is called, or no handler would be waiting to be
  // woken.
  EXPECT_TRUE(WaitFor([&] { return fake.RequestCount() == 1; }));
  fake.Stop();  // returns once the waiting handler has been woken
}

}  // namespace
}  // namespace testsupport
