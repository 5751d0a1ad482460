#include "config/trusted_hosts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

config::Config withHosts(std::string registerUrl, std::string uploadUrl, std::string transferUrl,
                         std::string trusted) {
  config::Config c = config::NewConfig();
  c.RegisterUrl = std::move(registerUrl);
  c.UploadUrl = std::move(uploadUrl);
  c.TransferUrl = std::move(transferUrl);
  c.TrustedHosts = std::move(trusted);
  return c;
}

TEST(TrustedHostSetTest, TheThreeAddressesAndTheListedNames) {
  config::TrustedHostSet set = config::TrustedHostSet::Of(
      withHosts("http://Reg.Example:8080/base", "https://up.example", "http://10.0.0.7/relay/",
                " Extra.Example:9000 ,,https://Url.Example:8443/x, bad host, [::1]:5,"));
  EXPECT_FALSE(set.empty());
  for (const char* host : {"reg.example", "REG.EXAMPLE", "up.example", "10.0.0.7", "extra.example",
                           "url.example", "::1"}) {
    EXPECT_TRUE(set.Contains(host)) << host;
  }
  for (const char* host : {"", "bad host", "bad", "example", "evil.example", "reg.example.evil"}) {
    EXPECT_FALSE(set.Contains(host)) << host;
  }
  // Ports never matter.
  EXPECT_TRUE(set.ContainsHostOf("http://reg.example:1/x?clienttype=1"));
  EXPECT_TRUE(set.ContainsHostOf("HTTPS://EXTRA.example"));
  EXPECT_FALSE(set.ContainsHostOf("http://evil.example/?h=reg.example"));
  EXPECT_FALSE(set.ContainsHostOf("http://reg.example@evil.example/"));
  EXPECT_FALSE(set.ContainsHostOf("reg.example"));
}

TEST(TrustedHostSetTest, EmptyUntilSomethingNamesAHost) {
  EXPECT_TRUE(config::TrustedHostSet::Of(config::NewConfig()).empty());
  EXPECT_TRUE(config::TrustedHostSet::Of(withHosts("", "not an address", "/", " , ,")).empty());
  EXPECT_FALSE(config::TrustedHostSet::Of(withHosts("", "", "", "localhost")).empty());
}

TEST(TrustedHostSetTest, OnlyTheFirstNamesOfAHugeListAreRead) {
  std::string many;
  for (size_t i = 0; i < config::kMaxTrustedHosts + 1000; ++i) {
    many += "h" + std::to_string(i) + ",";
  }
  config::TrustedHostSet set = config::TrustedHostSet::Of(withHosts("", "", "", many));
  EXPECT_TRUE(set.Contains("h0"));
  EXPECT_TRUE(set.Contains("h" + std::to_string(config::kMaxTrustedHosts - 1)));
  EXPECT_FALSE(set.Contains("h" + std::to_string(config::kMaxTrustedHosts)));
}

}  // namespace
