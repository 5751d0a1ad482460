// Which client a call gets: the shared one, one of its own for https, and the proxy and
// certificates each takes.
#include "client/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "httpclient_fixture.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/process.h"

namespace client {
namespace {

using httpclienttest::echo;
using httpclienttest::Seen;
using testsupport::FakeServer;
using testsupport::LogCapture;
using testsupport::TempDir;

// ---- client choice -----------------------------------------------------------------------------

TEST(ClientChoice, SharedClientReusesConnectionsAndHttpsSubstringGetsAClientOfItsOwn) {
  Seen seen;
  FakeServer fake;
  echo(fake, seen);
  // The fake closes after one request by default, which would give each request a new port
  // whichever client sent it. Keep-alive makes reuse visible.
  ASSERT_TRUE(fake.Start(0, /*keep_alive=*/true));
  ASSERT_TRUE(DoPost(fake.Url("/echo"), "1").ok());
  ASSERT_TRUE(DoPost(fake.Url("/echo"), "2").ok());
  // A plain-http address whose query mentions https: still plain HTTP, but never reused.
  util::StatusOr<Response> third = DoPost(fake.Url("/echo?next=https"), "3");
  ASSERT_TRUE(third.ok()) << third.status().message();
  EXPECT_EQ(third->body, "got:3");
  ASSERT_TRUE(DoPost(fake.Url("/echo?next=https"), "4").ok());
  std::lock_guard<std::mutex> lock(seen.mu);
  // The peer port stands for the connection: the first two requests share one, while the third and
  // fourth each arrive on a new one.
  ASSERT_EQ(seen.remotePorts.size(), 4u);
  EXPECT_EQ(seen.remotePorts[0], seen.remotePorts[1]);
  EXPECT_NE(seen.remotePorts[2], seen.remotePorts[1]);
  EXPECT_NE(seen.remotePorts[3], seen.remotePorts[2]);
}

TEST(ClientChoice, OnlyTheSharedClientTakesTheProxyFromTheEnvironment) {
  auto proxy = FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nproxy");
  Seen seen;
  FakeServer fake;
  echo(fake, seen);
  ASSERT_TRUE(fake.Start());
  std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy->port());
  // Held in an optional so that the environment can be put back before the assertions, not at the
  // end of the test.
  std::optional<testsupport::ScopedEnv> httpProxy(std::in_place, "http_proxy", proxyUrl);
  std::optional<testsupport::ScopedEnv> noProxy(std::in_place, "no_proxy", "");
  util::StatusOr<Response> shared = DoPost(fake.Url("/echo"), "s");
  // The query alone puts "https" into the address. That selects a client of the call's own, while
  // the exchange remains plain HTTP.
  util::StatusOr<Response> own = DoPost(fake.Url("/echo?https"), "o");
  httpProxy.reset();
  noProxy.reset();
  ASSERT_TRUE(shared.ok()) << shared.status().message();
  EXPECT_EQ(shared->body, "proxy");
  ASSERT_EQ(proxy->Requests().size(), 1u);
  // A request sent through a proxy carries the whole address in its first line; one sent directly
  // would carry just the path.
  EXPECT_EQ(proxy->Requests()[0].raw.rfind("POST " + fake.Url("/echo") + " HTTP/1.1\r\n", 0), 0u);
  ASSERT_TRUE(own.ok()) << own.status().message();
  EXPECT_EQ(own->body, "got:o");
}

TEST(ClientChoice, UntrustedCertificateIsRefused) {
  TempDir dir;
  util::Status made = util::RunAndWait(
      "openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", dir / "key.pem", "-out", dir / "cert.pem", "-days", "1",
                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(made.ok()) << made.message();
  FakeServer tls(dir / "cert.pem", dir / "key.pem");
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
  EXPECT_EQ(down.message().rfind("请求失败: ", 0), 0u) << down.message();
  // The download fails during the exchange, before the output file is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  // The handshake fails before a request is sent, so neither the POST body nor the download
  // request reaches a handler.
  EXPECT_EQ(served, 0);
}

TEST(ClientChoice, SharedClientServesConcurrentCallers) {
  Seen seen;
  FakeServer fake;
  echo(fake, seen);
  ASSERT_TRUE(fake.Start());
  // Workers count matches here and the test's own thread makes the one assertion after joining
  // them. The total is 8 threads times 10 calls.
  std::atomic<int> good{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Bodies such as "3-7" differ for each call, so an answer handed to the wrong caller fails
        // the comparison and lowers the count.
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        util::StatusOr<Response> r = DoPost(fake.Url("/echo"), body);
        if (r.ok() && r->body == "got:" + body) ++good;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(good, 80);
}

}  // namespace
}  // namespace client
