// Which addresses count as this computer's, on interfaces and routes made for the purpose inside
// a private network namespace, so the host's own never show.
#include "util/local_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/netns.h"

namespace {

TEST(LocalAddressTest, LoopbackInterfacesAndLocalRoutesAreThisComputer) {
  bool ran = testsupport::InPrivateNetwork([] {
    testsupport::AddLanAddress();
    // A whole range delivered here by a route, without any of it on an interface.
    testsupport::Ip({"route", "add", "local", "198.19.77.0/24", "dev", "lo"});
    struct Case {
      std::string ip;
      bool here;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true},
        {"127.200.0.9", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"0.0.0.0", true},
        {"::", true},
        {testsupport::kLanAddress, true},
        {"198.19.77.5", true},
        {"::ffff:198.19.77.5", true},
        {"198.19.78.5", false},
        {"192.0.2.1", false},
        {"2001:db8::1", false},
        {"localhost", false},
        {"", false},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(util::IsAddressOfThisComputer(c.ip), c.here) << c.ip;
    }
  });
  if (!ran) GTEST_SKIP() << "private network namespaces are not permitted here";
}

}  // namespace
