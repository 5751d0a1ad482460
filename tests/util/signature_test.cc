// The Ed25519 verifier against keys and signatures made here with OpenSSL's signing side.
#include "util/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/signing.h"
#include "support/support.h"
#include "util/base64.h"

namespace util {
namespace {

using testsupport::SigningKey;

TEST(Ed25519KeyTest, ParsesOnlyTheBase64OfThirtyTwoBytes) {
  const std::string good = SigningKey::Generate().PublicBase64();
  ASSERT_EQ(good.size(), 44u);
  EXPECT_TRUE(Ed25519Key::Parse(good).ok());
  EXPECT_TRUE(Ed25519Key::Parse("  " + good + "\n").ok());  // pasted with white space around
  const std::vector<std::string> bad = {
      good.substr(0, 43),                  // cut short
      good.substr(0, 40),                  // 30 bytes
      EncodeBase64(std::string(33, 'k')),  // one byte too many
      "x" + good.substr(1, 42) + "!",      // not base64
      "",                                  // (the loader never asks for an empty one)
  };
  for (const std::string& text : bad) {
    StatusOr<Ed25519Key> key = Ed25519Key::Parse(text);
    ASSERT_FALSE(key.ok()) << text;
    EXPECT_EQ(key.status().code(), Code::kInvalid);
    if (!text.empty()) {
      EXPECT_EQ(key.status().message().find(text), std::string::npos) << "names only the length";
    }
  }
}

TEST(Ed25519KeyTest, VerifiesOnlyTheExactBytesUnderTheRightKey) {
  testsupport::TempDir dir;
  const SigningKey signer = SigningKey::Generate();
  const SigningKey other = SigningKey::Generate();
  StatusOr<Ed25519Key> key = Ed25519Key::Parse(signer.PublicBase64());
  ASSERT_TRUE(key.ok());
  const std::string data = "PK\x03\x04 a package's bytes";
  std::string changed = data;
  changed.back() ^= 1;
  const std::string sig = signer.SignBase64(data);
  std::string flipped = sig;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string content;
    std::string signature;
    Code code;
  } cases[] = {
      {"signed with the key", data, sig, Code::kOk},
      {"empty file signed with the key", "", signer.SignBase64(""), Code::kOk},
      {"signed with another key", data, other.SignBase64(data), Code::kRefused},
      {"one byte changed after signing", changed, sig, Code::kRefused},
      {"another content's signature", data, signer.SignBase64("other"), Code::kRefused},
      {"signature bytes changed", data, flipped, Code::kRefused},
      {"not base64", data, "not a signature!", Code::kInvalid},
      {"63 bytes", data, EncodeBase64(std::string(63, 's')), Code::kInvalid},
      {"empty signature", data, "", Code::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteFile(dir / "p.zip", c.content);
    EXPECT_EQ(key->Verify(c.content, c.signature).code(), c.code);
    EXPECT_EQ(key->VerifyFile(dir / "p.zip", c.signature).code(), c.code);
    EXPECT_EQ(Ed25519Key::CheckSignatureForm(c.signature).ok(), c.code != Code::kInvalid);
  }
  EXPECT_EQ(key->VerifyFile(dir / "missing.zip", sig).code(), Code::kIo);
  EXPECT_EQ(key->VerifyFile(dir.path(), sig).code(), Code::kIo);
}

}  // namespace
}  // namespace util
