// File downloads: the checks on the answer before the disk is touched, and the transfer itself.
#include "client/httpclient.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>

#include "httpclient_fixture.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/testing.h"

namespace client {
namespace {

using httpclienttest::openFds;
using testsupport::FakeServer;
using testsupport::LogCapture;
using testsupport::OutputCapture;
using testsupport::TempDir;

// ---- DownFile ----------------------------------------------------------------------------------

struct DownCase {
  // Also becomes the last part of the test's name, so it has to be unique in the list and made of
  // letters and digits.
  const char* name;
  int status;
  std::string disposition;  // empty: none
  // Sends the answer without an announced length.
  bool chunked;
  std::string error;  // empty: success
};

class DownFileRefusal : public ::testing::TestWithParam<DownCase> {};

TEST_P(DownFileRefusal, ChecksTheAnswerBeforeTouchingTheDisk) {
  const DownCase& c = GetParam();
  FakeServer fake;
  fake.Get("/pkg", [&c](const testsupport::FakeRequest&, testsupport::FakeResponse& res) {
    res.status = c.status;
    if (!c.disposition.empty()) res.SetHeader("Content-Disposition", c.disposition);
    if (c.chunked) {
      res.SetContent("PK", "application/zip");
      res.chunked = true;
    } else {
      res.SetContent("PKzipbytes", "application/zip");
    }
  });
  ASSERT_TRUE(fake.Start());
  TempDir dir;
  std::string out = dir / "update.zip";
  // Marks the file as it was before the call. A refusal has to leave these bytes alone, which
  // shows that the checks come before the file is opened for writing.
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
    EXPECT_EQ(printed, "");
  }
}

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
  // Raw sends these bytes as they stand, so the zero length is really on the wire.
  auto raw = FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  TempDir dir;
  EXPECT_EQ(DownFile(raw->Url("/pkg"), dir / "f").message(), "附件文件大小为0");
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
  std::string out = dir / "a/b/c/update.zip";
  LogCapture logs;
  OutputCapture quiet;
  ASSERT_TRUE(DownFile(fake.Url("/pkg"), out).ok());
  EXPECT_EQ(testsupport::ReadFile(out), payload);
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  // The umask may take further bits away, so the test looks for bits outside 0755 and not for an
  // exact mode: 0750 gives 0, while 0775 would leave 020.
  EXPECT_EQ(st.st_mode & 0777 & ~0755, 0u);
  EXPECT_NE(logs.Text().find("INFO - 请求地址：" + fake.Url("/pkg")), std::string::npos);
}

TEST(DownFile, BrokenTransferKeepsThePartialFile) {
  // Announces 100 bytes, then delivers 10 and ends. The 10 bytes stay on disk, unlike a body
  // stopped for lack of room, whose file is removed.
  auto raw = FakeServer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  TempDir dir;
  util::Status st = DownFile(raw->Url("/pkg"), dir / "f");
  EXPECT_EQ(st.message().rfind("下载失败: ", 0), 0u) << st.message();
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
    // Free bytes above the reserve, so it is the largest package that may be stored.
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
  // With room 16 the disk has 4112 bytes free and the package leaves exactly the reserve, which is
  // allowed. With room 15 it would leave 4095, and the old file is kept because nothing was
  // opened. In the last case the announced 4 bytes pass the first check, but the chunk of hex 10,
  // that is 16 bytes, exceeds the room of 8.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = FakeServer::Raw(c.response);
    TempDir dir;
    testsupport::WriteFile(dir / "update.zip", "old");
    available.Set(reserve + c.room);
    OutputCapture quiet;
    util::Status st = DownFile(raw->Url("/pkg"), dir / "update.zip");
    EXPECT_EQ(st.message(), c.error);
    // After the stopped transfer not even the old file is there: it had already been opened for
    // the new content.
    if (c.left) {
      EXPECT_EQ(testsupport::ReadFile(dir / "update.zip"), *c.left);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "update.zip"));
    }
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
  // A port on which nothing listens, so connecting to it is refused.
  int refused = testsupport::FreePort();
  // The third case needs a directory below a regular file and the fourth opens a directory as its
  // output, so both get their answer from the server and then fail locally. Their "?https" gives
  // each a client of its own, which leaves no pooled connection to disturb the descriptor count.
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
  // The server shares this process and closes its end on its own thread, so the count may take a
  // moment to settle. Fewer descriptors than before are accepted, as the shared client may drop
  // pooled ones.
  EXPECT_TRUE(testsupport::WaitFor([&] { return openFds() <= before; }, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace client
