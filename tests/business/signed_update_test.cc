// Updates with `updatekey` set: only a package whose custom.signature verifies under the key is
// unpacked. Keys and signatures are made here, over a real small package.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "business/update.h"
#include "config/config_loader.h"
#include "status/agent_state.h"
#include "status/testing.h"
#include "support/signing.h"
#include "update_fixture.h"
#include "util/process.h"
#include "util/strings.h"

namespace business {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::SigningKey;

// Every file under dir with its bytes, so a refused pass can be shown to have changed nothing.
std::map<std::string, std::string> TreeOf(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir);
    tree[rel] = e.is_regular_file() ? ReadFile(e.path()) : std::string("<dir>");
  }
  return tree;
}

std::vector<std::string> ErrorLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : util::SplitAll(text, '\n')) {
    if (line.find("ERROR") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

class SignedUpdateTest : public UpdateStatusTest {
 protected:
  // The key as the worker's record has it and as the monitor reads it from config.json itself.
  void SetKey(const std::string& key) {
    config::UpdateAppConfig([&](config::Config& c) { c.UpdateKey = key; });
    WriteFile(root_ / "config.json", util::json::Json({{"updatekey", key}}).dump(), 0600);
  }
  // A due answer naming the package, with the signature under the given answer key (if any).
  std::string SignedAnswer(const std::optional<std::string>& signature,
                           const std::string& key = "signature") const {
    std::string custom = R"({"url":")" + PackageUrl() + R"(","attachsize":"1024")";
    if (signature) custom += R"(,")" + key + R"(":")" + *signature + R"(")";
    return Answer(custom + "}");
  }
  // Puts the client's application directory back as SetUp made it.
  void ResetClient() {
    std::filesystem::remove_all(appDir_);
    WriteFile(appDir_ + "/package.json", R"({"name":"client","version":"3.2.1"})");
    WriteFile(appDir_ + "/a.txt", "old a");
    WriteFile(appDir_ + "/keep.txt", "kept");
  }
};

TEST_F(SignedUpdateTest, OnlyAPackageSignedWithTheConfiguredKeyIsUnpacked) {
  const SigningKey key = SigningKey::Generate();
  const SigningKey other = SigningKey::Generate();
  const std::string package = package_;
  const std::string otherPackage = makeZip(scratch_, {{"a.txt", "other a"}});
  std::string changed = package;
  changed[changed.find("new b")] = 'N';  // stored uncompressed: one byte of an entry's data

  struct Case {
    const char* name;
    std::string updateKey;
    std::string served;                    // the package the platform serves
    std::optional<std::string> signature;  // custom.signature, absent when nullopt
    std::string signatureKey;              // how the answer spells it
    bool downloaded;
    bool unpacked;
    const char* outcome;  // the status page's last signature outcome; nullptr: none recorded
    std::string said;     // in the pass's one error line (or the success line)
  };
  const std::vector<Case> cases = {
      {"signed with the configured key", key.PublicBase64(), package, key.SignBase64(package),
       "signature", true, true, "verified", "更新成功"},
      {"signed, the answer's key in capitals", key.PublicBase64(), package, key.SignBase64(package),
       "SIGNATURE", true, true, "verified", "更新成功"},
      {"unsigned", key.PublicBase64(), package, std::nullopt, "signature", false, false, "unsigned",
       "更新包未签名"},
      {"empty signature", key.PublicBase64(), package, "", "signature", false, false, "unsigned",
       "更新包未签名"},
      {"signed with another key", key.PublicBase64(), package, other.SignBase64(package),
       "signature", true, false, "bad signature", "更新包签名无效"},
      {"changed by one byte after signing", key.PublicBase64(), changed, key.SignBase64(package),
       "signature", true, false, "bad signature", "更新包签名无效"},
      {"the signature of another package", key.PublicBase64(), package,
       key.SignBase64(otherPackage), "signature", true, false, "bad signature", "更新包签名无效"},
      {"malformed base64 signature", key.PublicBase64(), package, "%%not*base64%%", "signature",
       false, false, "bad signature", "更新包签名无效"},
      {"malformed updatekey", key.PublicBase64().substr(0, 43), package, key.SignBase64(package),
       "signature", false, false, "bad key", "updatekey无效"},
      {"no key: unsigned as before", "", package, std::nullopt, "signature", true, true, nullptr,
       "更新成功"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetClient();
    std::filesystem::remove(root_ / "update.zip");
    status::ResetForTesting();
    SetKey(c.updateKey);
    {
      std::lock_guard<std::mutex> lock(mu_);
      package_ = c.served;
      answer_ = SignedAnswer(c.signature, c.signatureKey);
      downloads_ = 0;
    }
    const auto before = TreeOf(appDir_);

    Run(PlatformAddress());

    EXPECT_EQ(Downloads(), c.downloaded ? 1 : 0);
    // A verified package is kept like any installed one; a refused one is never left behind.
    EXPECT_EQ(std::filesystem::exists(root_ / "update.zip"), c.unpacked);
    if (c.unpacked) {
      EXPECT_EQ(ReadFile(appDir_ + "/sub/b.txt"), "new b");
      EXPECT_THAT(err_, HasSubstr(c.said));
      EXPECT_THAT(ErrorLines(err_), ::testing::IsEmpty());
    } else {
      EXPECT_EQ(TreeOf(appDir_), before);
      std::vector<std::string> errors = ErrorLines(err_);
      ASSERT_EQ(errors.size(), 1u) << err_;
      EXPECT_THAT(errors[0], HasSubstr(c.said));
      EXPECT_THAT(err_ + out_, Not(HasSubstr("更新成功")));
    }
    util::json::Json signature = status::Snapshot()["maintenance"]["signature"];
    if (c.outcome == nullptr) {
      EXPECT_TRUE(signature["outcome"].is_null()) << signature;
    } else {
      EXPECT_EQ(signature["outcome"], c.outcome);
      EXPECT_FALSE(signature["time"].is_null());
    }
  }
}

// The README's "Signed updates" commands, run as written there: the key they make and the
// signature they print are what the agent accepts.
TEST_F(SignedUpdateTest, PackageSignedWithTheReadmeCommandsIsAccepted) {
  TempDir owner;
  WriteFile(owner / "update.zip", package_);
  const std::string script =
      "cd '" + owner.path() +
      "' && openssl genpkey -algorithm ed25519 -out key.pem"
      " && openssl pkey -in key.pem -pubout -outform DER | tail -c 32 | base64 > updatekey.txt"
      " && openssl pkeyutl -sign -inkey key.pem -rawin -in update.zip | base64 -w0 > sig.txt";
  ASSERT_TRUE(util::RunAndWait("/bin/sh", {"-c", script}).ok());
  SetKey(util::TrimSpace(ReadFile(owner / "updatekey.txt")));
  answer_ = SignedAnswer(ReadFile(owner / "sig.txt"));
  Run(PlatformAddress());
  EXPECT_THAT(err_, HasSubstr("更新成功"));
  EXPECT_EQ(ReadFile(appDir_ + "/sub/b.txt"), "new b");
  EXPECT_EQ(status::Snapshot()["maintenance"]["signature"]["outcome"], "verified");
}

// Each pass that meets the refusal says so once, and never unpacks: a malformed key stays a
// refusal however often the platform asks, and is not taken as "no key".
TEST_F(SignedUpdateTest, EveryPassRefusesWhileTheKeyIsMalformed) {
  SetKey("not a key");
  answer_ = SignedAnswer(std::nullopt);
  for (int pass = 0; pass < 3; ++pass) {
    Run(PlatformAddress());
    ASSERT_EQ(ErrorLines(err_).size(), 1u) << err_;
    EXPECT_THAT(err_, HasSubstr("updatekey无效"));
  }
  EXPECT_EQ(Downloads(), 0);
  EXPECT_EQ(ReadFile(appDir_ + "/a.txt"), "old a");
}

}  // namespace
}  // namespace business
