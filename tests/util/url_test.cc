// The address reader behind every trust decision: what it reads as a host must be the host that
// libcurl or a browser would contact, and anything they could read differently must not parse.
#include "util/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// A row whose want is nullopt must be refused outright. In accepted rows the scheme and host come
// back in lower case, and an IPv6 host loses its brackets. An absent port is filled from the
// scheme, 80 for http and 443 for https, while a scheme with no default gives -1. The last row's
// host has 254 characters, one more than DNS allows in a name.
TEST(ParseAbsoluteUrlTest, HostAndPortOrNothing) {
  struct Case {
    std::string url;
    std::optional<util::Url> want;
  } cases[] = {
      {"http://Platform.Example:8080/base?clienttype=1",
       util::Url{"http", "platform.example", 8080}},
      {"HTTPS://p.example", util::Url{"https", "p.example", 443}},
      {"http://p.example#frag@evil.example/", util::Url{"http", "p.example", 80}},
      {"http://p.example?x=@evil.example", util::Url{"http", "p.example", 80}},
      {"http://[::1]:9/x", util::Url{"http", "::1", 9}},
      {"http://10.0.0.5/a b?c=d e", util::Url{"http", "10.0.0.5", 80}},  // path and query as sent
      {"chrome-extension://abcdef", util::Url{"chrome-extension", "abcdef", -1}},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"p.example", std::nullopt},
      {"//p.example/", std::nullopt},
      {"http:/p.example", std::nullopt},
      {"http:///p.example", std::nullopt},
      {"http://", std::nullopt},
      {" http://p.example", std::nullopt},
      {"http ://p.example", std::nullopt},
      {"1http://p.example", std::nullopt},
      {"http://user@p.example/", std::nullopt},
      {"http://p.example:80@evil.example/", std::nullopt},
      {"http://p.example\\@evil.example/", std::nullopt},
      {"http://evil.example\\.p.example/", std::nullopt},
      {"http://p.exa mple/", std::nullopt},
      {"http://p.example\t/", std::nullopt},
      {"http://%70.example/", std::nullopt},
      {"http://p\xC3\xA9.example/", std::nullopt},
      {"http://p.example:/", std::nullopt},
      {"http://p.example:65536/", std::nullopt},
      {"http://p.example:8o/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[evil.example]/", std::nullopt},
      {"http://[::1]x/", std::nullopt},
      {"http://" + std::string(254, 'a') + "/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<util::Url> got = util::ParseAbsoluteUrl(c.url);
    // ASSERT_EQ leaves the test on a mismatch, so past the next line both optionals are known to
    // hold a value and can be dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->scheme, c.want->scheme);
    EXPECT_EQ(got->host, c.want->host);
    EXPECT_EQ(got->port, c.want->port);
  }
  // ParseWebAddress is narrower: the extension address parsed in the table above is refused here,
  // and the http or https scheme may be in any case.
  EXPECT_FALSE(util::ParseWebAddress("chrome-extension://abcdef"));
  EXPECT_FALSE(util::ParseWebAddress("file:///etc/passwd"));
  EXPECT_TRUE(util::ParseWebAddress("hTtPs://p.example"));
}

// Unlike ParseAbsoluteUrl, this accepts credentials and a missing scheme, and keeps a port only if
// one was written. The host ends at the first '?' or '/', so the '@' in "?x=a@b" isn't taken for
// the end of credentials.
TEST(ShownHostTest, DropsSchemePathAndCredentials) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {
      {"http://10.1.2.3:8080/meet/index.html?room=1", "10.1.2.3:8080"},
      {"https://user:pw@platform.example/x", "platform.example"},
      {"http://platform.example?x=a@b", "platform.example"},
      {"platform.example/path", "platform.example"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(util::ShownHost(c.address), c.host) << c.address;
}

// With no scheme there is no default port, so -1 means none was written, which keeps it distinct
// from an explicit 0.
TEST(ParseHostPortTest, NamesLiteralsAndPorts) {
  EXPECT_EQ(util::ParseHostPort("LocalHost")->host, "localhost");
  EXPECT_EQ(util::ParseHostPort("LocalHost")->port, -1);
  EXPECT_EQ(util::ParseHostPort("[::1]:40222")->host, "::1");
  EXPECT_EQ(util::ParseHostPort("[::1]:40222")->port, 40222);
  EXPECT_EQ(util::ParseHostPort("h:0")->port, 0);
  // A colon must be followed by a port, and an IPv6 literal needs brackets because its own colons
  // would be confused with the port separator.
  for (const char* bad : {"", ":80", "h:", "[::1", "[::1]:", "::1", "h:1:2", "h h"}) {
    EXPECT_FALSE(util::ParseHostPort(bad)) << bad;
  }
}

TEST(IsLoopbackHostTest, ThisComputerOnly) {
  for (const char* yes : {"localhost", "LOCALHOST", "127.0.0.1", "127.255.0.9", "::1",
                          "0:0:0:0:0:0:0:1", "::ffff:127.0.0.2"}) {
    EXPECT_TRUE(util::IsLoopbackHost(yes)) << yes;
  }
  for (const char* no :
       {"", "localhost.example", "x.localhost", "128.0.0.1", "126.255.255.255", "127.1", "0.0.0.0",
        "::", "::2", "::ffff:10.0.0.1", "10.77.0.1", "[::1]"}) {
    EXPECT_FALSE(util::IsLoopbackHost(no)) << no;
  }
}

}  // namespace
