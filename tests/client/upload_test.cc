// Multipart uploads: the form sent, and the failures before and after an answer.
#include "client/httpclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>

#include "httpclient_fixture.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/http_client.h"
#include "support/support.h"

namespace client {
namespace {

using httpclienttest::openFds;
using testsupport::FakeServer;
using testsupport::TempDir;

// ---- UploadFilesWithParams ---------------------------------------------------------------------

TEST(Upload, MultipartFormIsExactlyTheInMemoryFormat) {
  // The raw server answers with fixed bytes and keeps the request as it came in, so the form can
  // be compared byte for byte below.
  auto raw = FakeServer::Raw("HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok");
  TempDir dir;
  testsupport::WriteFile(dir / "web-2024-05-01.log", "line1\r\nline2");
  testsupport::WriteFile(dir / "sub/empty.log", "");
  // The fields go in as operid, b and are expected on the wire as b, operid: ordered by name,
  // after the files.
  UploadResult r =
      UploadFilesWithParams({dir / "web-2024-05-01.log", dir / "sub/empty.log"}, raw->Url("/up"),
                            "file", {{"operid", "42"}, {"b", "x\"y"}});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(r.statusCode, 201);
  ASSERT_EQ(raw->Requests().size(), 1u);
  const std::string req = raw->Requests()[0].raw;
  std::smatch m;
  // The boundary differs from call to call, so it is taken from the header and the expected body
  // is built around it.
  ASSERT_TRUE(std::regex_search(
      req, m, std::regex("\r\nContent-Type: multipart/form-data; boundary=([0-9a-f]{60})\r\n")))
      << req;
  const std::string b = m[1];
  const std::string body = req.substr(req.find("\r\n\r\n") + 4);
  // The "\r\n" before each "--" belongs to the delimiter, not to the content: "line2" gains no
  // newline, and the empty file still gets a part with its headers. Of "sub/empty.log" only the
  // base name is sent, and the quote in x"y stays unescaped in a value.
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
  // An exact length means the size of the whole form, delimiters included, is known before the
  // body is sent.
  EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  // With an Expect header the client could hold the body back for a 100 Continue, which this
  // server does not send.
  EXPECT_EQ(req.find("Expect:"), std::string::npos);
  EXPECT_EQ(req.rfind("POST /up HTTP/1.1\r\n", 0), 0u);
}

TEST(Upload, ServerParsesFilesAndFieldsAndBoundaryIsFreshEachCall) {
  FakeServer fake;
  std::mutex mu;
  std::vector<testsupport::FakeRequest> seen;
  // The request is stored before the answer is filled in, so an upload that has returned has its
  // entry in seen.
  fake.Post("/up", [&](const testsupport::FakeRequest& req, testsupport::FakeResponse& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(req);
    // A 500 is still an answer: status stays ok, and the code and body are handed to the caller.
    res.status = 500;
    res.SetContent("later", "text/plain");
  });
  ASSERT_TRUE(fake.Start());
  TempDir dir;
  std::string big(2 << 20, '\0');
  // Adding i / 4096 shifts the pattern by one in each 4 KiB block (byte 0 is 0, byte 4096 is 1),
  // so neighbouring blocks that were swapped or repeated would show. NUL, CR and LF bytes occur as
  // well.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  testsupport::WriteFile(dir / "big.bin", big);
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
  // Compared inside EXPECT_TRUE so that a failure does not print 2 MiB of binary.
  EXPECT_TRUE(logs->content == big);
  const testsupport::FormPart* k = seen[0].Part("k");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->content, "中文");
  // The header carries the boundary, so two equal headers would mean a reused one.
  EXPECT_NE(seen[0].Header("Content-Type"), seen[1].Header("Content-Type"));
}

TEST(Upload, OnlyFieldsWhenNoFiles) {
  auto raw = FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  UploadResult r = UploadFilesWithParams({}, raw->Url("/up"), "file", {{"a", "1"}});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.statusCode, 200);
  ASSERT_EQ(raw->Requests().size(), 1u);
  std::string req = raw->Requests()[0].raw;
  std::string body = req.substr(req.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.find("filename"), std::string::npos);
  EXPECT_NE(body.find("name=\"a\"\r\n\r\n1\r\n--"), std::string::npos) << body;
}

TEST(Upload, FailuresBeforeAnAnswerGiveStatusZeroAndSendNothing) {
  auto raw = FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  TempDir dir;
  testsupport::WriteFile(dir / "a.log", "a");
  testsupport::MakeDirs(dir / "d");
  const int refusedPort = testsupport::FreePort();  // its hold is open from here on
  // Counted once the server and the port's hold have their descriptors, so the later comparison
  // shows only what the failed uploads leave open.
  int before = openFds();
  // The readable file comes first: the missing second one must stop the upload before any of the
  // first is sent.
  UploadResult missing =
      UploadFilesWithParams({dir / "a.log", dir / "nope.log"}, raw->Url("/up"), "file", {});
  EXPECT_EQ(missing.statusCode, 0);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.status.message(), "open " + (dir / "nope.log") + ": no such file or directory");
  // On Linux a directory can be opened for reading and fails only when read, so a successful open
  // is not enough.
  UploadResult directory = UploadFilesWithParams({dir / "d"}, raw->Url("/up"), "file", {});
  EXPECT_EQ(directory.statusCode, 0);
  EXPECT_FALSE(directory.status.ok());
  UploadResult refused = UploadFilesWithParams(
      {dir / "a.log"}, "http://127.0.0.1:" + std::to_string(refusedPort) + "/?https", "file", {});
  EXPECT_EQ(refused.statusCode, 0);
  EXPECT_EQ(refused.status.code(), util::Code::kRefused) << refused.status.message();
  EXPECT_EQ(openFds(), before);
  EXPECT_TRUE(raw->Requests().empty());
}

// The server promises 50 bytes and sends 5. The status code has arrived by then and is kept beside
// the error, while the partial body "short" is dropped.
TEST(Upload, AnswerCutShortKeepsItsStatus) {
  auto raw = FakeServer::Raw("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 50\r\n\r\nshort");
  TempDir dir;
  testsupport::WriteFile(dir / "a.log", "a");
  UploadResult r = UploadFilesWithParams({dir / "a.log"}, raw->Url("/up"), "file", {});
  EXPECT_EQ(r.status.code(), util::Code::kIo) << r.status.message();
  EXPECT_EQ(r.statusCode, 502);
  EXPECT_EQ(r.body, "");
}

}  // namespace
}  // namespace client
