/*
 * Checks which hosts TrustedHostSet::Of takes from a config's three addresses and its
 * comma-separated list, and how the set answers. Contains and HostCheck judge a bare host name,
 * while ContainsHostOf takes a whole URL and judges only its host. Each config is built in memory
 * from the defaults, so the tests share no state and touch no file.
 */
#include "config/trusted_hosts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // List entries are trimmed, lowercased and stripped of scheme, port and path: "
  // Extra.Example:9000 " gives extra.example. Empty entries are skipped, "bad host" is dropped for
  // its space, and [::1] is dropped as loopback.
  config::TrustedHostSet set = config::TrustedHostSet::Of(
      withHosts("http://Reg.Example:8080/base", "https://up.example", "http://10.0.0.7/relay/",
                " Extra.Example:9000 ,,https://Url.Example:8443/x, bad host, [::1]:5,"));
  EXPECT_FALSE(set.empty());
  for (const char* host :
       {"reg.example", "REG.EXAMPLE", "up.example", "10.0.0.7", "extra.example", "url.example"}) {
    EXPECT_TRUE(set.Contains(host)) << host;
  }
  for (const char* host :
       {"", "bad host", "bad", "example", "evil.example", "reg.example.evil", "::1"}) {
    // Names match as a whole: neither a parent such as "example" nor a longer name such as
    // "reg.example.evil" passes.
    EXPECT_FALSE(set.Contains(host)) << host;
  }
  // Ports never matter.
  EXPECT_TRUE(set.ContainsHostOf("http://reg.example:1/x?clienttype=1"));
  EXPECT_TRUE(set.ContainsHostOf("HTTPS://EXTRA.example"));
  EXPECT_FALSE(set.ContainsHostOf("http://evil.example/?h=reg.example"));
  // What precedes the @ is user information, so the host here is evil.example.
  EXPECT_FALSE(set.ContainsHostOf("http://reg.example@evil.example/"));
  // Without a scheme this is no URL, so it is refused although the name itself is in the set.
  EXPECT_FALSE(set.ContainsHostOf("reg.example"));
}

TEST(TrustedHostSetTest, EmptyUntilSomethingNamesAHost) {
  EXPECT_TRUE(config::TrustedHostSet::Of(config::NewConfig()).empty());
  EXPECT_TRUE(config::TrustedHostSet::Of(withHosts("", "not an address", "/", " , ,")).empty());
  EXPECT_FALSE(config::TrustedHostSet::Of(withHosts("", "", "", "platform.example")).empty());
}

// Any local user can listen on loopback, so this computer is never a platform host, however it
// is named and wherever it is listed.
TEST(TrustedHostSetTest, LoopbackIsNeverTrusted) {
  const std::vector<config::Config> configs = {
      withHosts("", "", "", "localhost"),
      withHosts("", "", "", "127.0.0.1"),
      withHosts("", "", "", "LOCALHOST:8080, 127.9.9.9, [::1]:5, http://[::ffff:127.0.0.1]/"),
      withHosts("http://localhost:8080/reg", "http://127.0.0.1/up", "http://[::1]/t", ""),
  };
  for (const config::Config& c : configs) {
    config::TrustedHostSet set = config::TrustedHostSet::Of(c);
    EXPECT_TRUE(set.empty()) << c.TrustedHosts << c.RegisterUrl;
    EXPECT_FALSE(set.ContainsHostOf("http://127.0.0.1:8080/"));
    EXPECT_FALSE(set.HostCheck()("localhost"));
  }
  // A loopback address is dropped on its own and does not spoil the other names.
  config::TrustedHostSet mixed =
      config::TrustedHostSet::Of(withHosts("http://localhost/", "", "", "platform.example"));
  EXPECT_TRUE(mixed.HostCheck()("platform.example"));
  EXPECT_FALSE(mixed.HostCheck()("localhost"));
}

TEST(TrustedHostSetTest, OnlyTheFirstNamesOfAHugeListAreRead) {
  std::string many;
  for (size_t i = 0; i < config::kMaxTrustedHosts + 1000; ++i) {
    many += "h" + std::to_string(i) + ",";
  }
  config::TrustedHostSet set = config::TrustedHostSet::Of(withHosts("", "", "", many));
  EXPECT_TRUE(set.Contains("h0"));
  EXPECT_TRUE(set.Contains("h" + std::to_string(config::kMaxTrustedHosts - 1)));
  // Pins the boundary: numbering starts at h0, so the last name accepted is the limit minus one.
  EXPECT_FALSE(set.Contains("h" + std::to_string(config::kMaxTrustedHosts)));
}

}  // namespace
