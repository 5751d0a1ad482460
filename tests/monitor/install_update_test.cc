// The monitor's install request: the key is the monitor's own reading of config.json, the
// package is the monitor's own copy, and nothing is unpacked that the key does not vouch for.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "monitor/handlers.h"
#include "monitor/install_update.h"
#include "monitor/testing.h"
#include "support/capture.h"
#include "support/signing.h"
#include "support/support.h"
#include "support/zip_maker.h"
#include "util/meeting_client_paths.h"
#include "util/monitor_link.h"
#include "util/testing.h"

namespace monitor {
namespace {

using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

const WorkerIdentity kWorker{::getpid(), ::getuid(), ::getgid(), false};

class InstallUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetInstallRootForTesting(root_.path());
    util::SetClientPathPrefixForTesting(prefix_.path());
    appDir_ = util::meeting_client::AppDirectory();
    WriteFile(appDir_ + "/package.json", R"({"version":"1"})");
    WriteFile(appDir_ + "/a.txt", "old a");
    good_ = testsupport::makeZip(scratch_,
                                 {{"package.json", R"({"version":"2"})"}, {"a.txt", "new a"}});
  }
  void TearDown() override {
    SetInstallStepHookForTesting(nullptr);
    util::SetInstallRootForTesting(std::nullopt);
    util::SetClientPathPrefixForTesting(std::nullopt);
  }

  void SetKey(const std::string& key) {
    WriteFile(root_ / "config.json", R"({"updatekey":")" + key + R"("})", 0600);
  }

  // The worker's side: its package written through the descriptor it then hands over, so the
  // descriptor's offset is at the end, as a download leaves it.
  Reply Install(const std::string& bytes, const std::string& signature) {
    util::UniqueFd fd(::open(workerFile().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    Reply reply;
    testsupport::OutputCapture cap;
    HandleInstallUpdate(kWorker, InstallUpdate{signature}, std::move(fd), &reply);
    cap.Stop();
    err_ = cap.err();
    return reply;
  }
  std::string workerFile() const { return scratch_ / "update.zip"; }

  TempDir root_, prefix_, scratch_;
  std::string appDir_, good_, err_;
  testsupport::SigningKey key_ = testsupport::SigningKey::Generate();
};

TEST_F(InstallUpdateTest, ASignedPackageIsInstalledAndSaysSo) {
  SetKey(key_.PublicBase64());
  Reply r = Install(good_, key_.SignBase64(good_));
  ASSERT_EQ(r.code, util::Code::kOk) << r.message << err_;
  bool verified = false;
  util::StatusOr<InstallOutcome> o = InstallOutcomeOf(r.fields, &verified);
  ASSERT_TRUE(o.ok()) << o.status().message();
  EXPECT_EQ(o->result, InstallOutcome::kInstalled);
  EXPECT_EQ(status::OutcomeText(o->shown), "updated to 2");
  EXPECT_TRUE(verified);
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "new a");
  EXPECT_THAT(err_, HasSubstr("INFO - 更新成功"));
}

// Without a key the package is installed as it comes, and the reply says nothing vouched for it.
TEST_F(InstallUpdateTest, WithoutAKeyThePackageIsInstalledUnvouched) {
  Reply r = Install(good_, "");
  ASSERT_EQ(r.code, util::Code::kOk) << r.message << err_;
  bool verified = true;
  ASSERT_TRUE(InstallOutcomeOf(r.fields, &verified).ok());
  EXPECT_FALSE(verified);
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "new a");
}

// With a key, whatever the worker sends that the key does not vouch for is refused before one
// byte is read as an archive, with one error line: the client stays as it was.
TEST_F(InstallUpdateTest, WhatTheKeyDoesNotVouchForIsRefusedAndChangesNothing) {
  testsupport::SigningKey other = testsupport::SigningKey::Generate();
  std::string evil = testsupport::makeZip(scratch_, {{"a.txt", "evil"}});
  struct Case {
    const char* name;
    std::string key, bytes, signature;
    status::Kind kind;
    std::string line;
  } cases[] = {
      {"no signature", key_.PublicBase64(), good_, "", status::Kind::kSignatureMissing,
       "ERROR - 更新包未签名（平台应答没有custom.signature），拒绝客户端更新\n"},
      {"another key's", key_.PublicBase64(), good_, other.SignBase64(good_),
       status::Kind::kSignatureBad, "ERROR - 更新包签名无效，未解压: 签名与内容不符\n"},
      {"over other bytes", key_.PublicBase64(), evil, key_.SignBase64(good_),
       status::Kind::kSignatureBad, "ERROR - 更新包签名无效，未解压: 签名与内容不符\n"},
      {"not a signature", key_.PublicBase64(), good_, "abc", status::Kind::kSignatureBad,
       "ERROR - 更新包签名无效: 签名不是64字节的base64\n"},
      {"a key that does not parse", "short", good_, key_.SignBase64(good_),
       status::Kind::kSignatureBadKey, "ERROR - 配置项updatekey无效，拒绝客户端更新: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetKey(c.key);
    SetInstallStepHookForTesting(
        [](std::string_view step) { EXPECT_EQ(step, "copied") << "an unpacking step ran"; });
    Reply r = Install(c.bytes, c.signature);
    EXPECT_EQ(r.code, util::Code::kRefused);
    EXPECT_EQ(r.fields, (std::vector<std::string>{std::to_string(static_cast<int>(c.kind)), ""}));
    EXPECT_THAT(err_, HasSubstr(c.line));
    EXPECT_EQ(testsupport::Count(err_, "ERROR"), 1) << err_;
    EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
    EXPECT_FALSE(std::filesystem::exists(StagingDirectory(appDir_)));
  }
}

// The worker's file changed once the monitor holds its copy (a compromised worker swapping the
// package after sending it) changes nothing: what is checked and unpacked is the copy.
TEST_F(InstallUpdateTest, TheWorkersFileChangedAfterTheCopyIsNotWhatIsInstalled) {
  SetKey(key_.PublicBase64());
  std::string evil =
      testsupport::makeZip(scratch_, {{"package.json", R"({"version":"6"})"}, {"a.txt", "evil"}});
  SetInstallStepHookForTesting([&](std::string_view step) {
    if (step == "copied") WriteFile(workerFile(), evil);
  });
  Reply r = Install(good_, key_.SignBase64(good_));
  ASSERT_EQ(r.code, util::Code::kOk) << r.message << err_;
  EXPECT_EQ(ReadFile(workerFile()), evil);
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "new a");
  EXPECT_EQ(ReadFile(appDir_ + "/package.json"), R"({"version":"2"})");
}

// Through the channel, as a worker sends it: with a key set, an unsigned package is refused by
// the monitor whatever the worker believes, and the client stays as it was.
TEST_F(InstallUpdateTest, AnUnsignedPackageSentOverTheChannelIsRefused) {
  ASSERT_TRUE(util::monitor_link::Connected());
  SetKey(key_.PublicBase64());
  WriteFile(workerFile(), good_);
  util::UniqueFd fd(::open(workerFile().c_str(), O_RDONLY | O_CLOEXEC));
  util::monitor_link::Reply reply;
  testsupport::OutputCapture quiet;
  ASSERT_TRUE(
      util::monitor_link::Call({util::monitor_link::Verb::kInstallUpdate, {""}}, &reply, fd.get())
          .ok());
  quiet.Stop();
  EXPECT_EQ(reply.code, util::Code::kRefused);
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
  EXPECT_FALSE(std::filesystem::exists(StagingDirectory(appDir_)));
}

// What cannot be copied is no package: a pipe, or no descriptor at all.
TEST_F(InstallUpdateTest, OnlyARegularFileIsTaken) {
  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
  util::UniqueFd readEnd(pipes[0]), writeEnd(pipes[1]);
  Reply r;
  testsupport::OutputCapture cap;
  HandleInstallUpdate(kWorker, InstallUpdate{""}, std::move(readEnd), &r);
  Reply none;
  HandleInstallUpdate(kWorker, InstallUpdate{""}, util::UniqueFd(), &none);
  cap.Stop();
  bool verified = false;
  util::StatusOr<InstallOutcome> o = InstallOutcomeOf(r.fields, &verified);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->result, InstallOutcome::kFailed);
  EXPECT_THAT(cap.err(), HasSubstr("ERROR - 更新失败,更新包不是普通文件\n"));
  EXPECT_EQ(none.code, util::Code::kInvalid);
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
}

}  // namespace
}  // namespace monitor
