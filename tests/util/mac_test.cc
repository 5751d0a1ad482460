// The MAC rule is exercised on interfaces made for the purpose inside a private network namespace:
// each case runs in a forked child (testsupport::InPrivateNetwork), so the host's own interfaces
// never show and the process-wide cache starts empty.
#include "util/mac.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.h"

namespace {

using testsupport::InPrivateNetwork;
using testsupport::Ip;

// A veth pair with fixed indexes and addresses, both ends down.
void addPair(const std::string& a, int a_index, const std::string& a_mac, const std::string& b,
             int b_index, const std::string& b_mac) {
  Ip({"link", "add", a, "index", std::to_string(a_index), "address", a_mac, "type", "veth", "peer",
      "name", b, "index", std::to_string(b_index), "address", b_mac});
}

std::string lookup() {
  std::string mac;
  util::Status st = util::getMacAddress(&mac);
  if (!st.ok()) {
    EXPECT_EQ("unable to determine MAC address", st.message());
    return "";
  }
  EXPECT_FALSE(mac.empty());
  return mac;
}

#define SKIP_WITHOUT_NAMESPACES(ran)                                             \
  if (!(ran))                                                                    \
  GTEST_SKIP() << "private network namespaces are not permitted here (or no ip " \
                  "command)"

TEST(MacLookupTest, LoopbackAloneGivesNoAddress) {
  bool ran = InPrivateNetwork([] {
    EXPECT_EQ("", lookup());
    Ip({"link", "set", "lo", "up"});  // up, with 127.0.0.1, but a loopback
    EXPECT_EQ("", lookup());
  });
  SKIP_WITHOUT_NAMESPACES(ran);
}

TEST(MacLookupTest, DownInterfaceListedFirstIsSkipped) {
  bool ran = InPrivateNetwork([] {
    addPair("first", 10, "02:00:00:00:00:0a", "second", 11, "02:AB:CD:EF:00:0b");
    Ip({"addr", "add", "10.1.0.1/24", "dev", "first"});
    Ip({"addr", "add", "10.1.0.2/24", "dev", "second"});
    EXPECT_EQ("", lookup());  // both down
    Ip({"link", "set", "second", "up"});
    EXPECT_EQ("02:ab:cd:ef:00:0b", lookup());  // lower-case pairs
  });
  SKIP_WITHOUT_NAMESPACES(ran);
}

TEST(MacLookupTest, FirstCountingInterfaceInListingOrderWins) {
  bool ran = InPrivateNetwork([] {
    // Listed by index, not by name.
    addPair("zz", 20, "02:00:00:00:00:20", "aa", 21, "02:00:00:00:00:21");
    Ip({"addr", "add", "10.2.0.1/24", "dev", "zz"});
    Ip({"addr", "add", "10.2.0.2/24", "dev", "aa"});
    Ip({"link", "set", "aa", "up"});
    Ip({"link", "set", "zz", "up"});
    EXPECT_EQ("02:00:00:00:00:20", lookup());
  });
  SKIP_WITHOUT_NAMESPACES(ran);
}

TEST(MacLookupTest, InterfaceWithoutIpv4CountsOnceItGetsOne) {
  bool ran = InPrivateNetwork([] {
    addPair("v6", 30, "02:00:00:00:00:30", "peer", 31, "02:00:00:00:00:31");
    Ip({"addr", "add", "fd00::1/64", "dev", "v6"});
    Ip({"link", "set", "v6", "up"});
    Ip({"link", "set", "peer", "up"});  // carrier: link-local IPv6 appears as well
    EXPECT_EQ("", lookup());
    Ip({"addr", "add", "10.3.0.1/24", "dev", "v6"});
    EXPECT_EQ("02:00:00:00:00:30", lookup());
  });
  SKIP_WITHOUT_NAMESPACES(ran);
}

TEST(GetMacAddressTest, EmptyIsRetriedAndTheFirstFoundAddressStays) {
  bool ran = InPrivateNetwork([] {
    addPair("early", 40, "02:00:00:00:00:40", "late", 41, "02:00:00:00:00:41");
    Ip({"link", "set", "early", "up"});
    Ip({"link", "set", "late", "up"});
    EXPECT_EQ("", util::GetMacAddress());  // no IPv4 anywhere yet
    EXPECT_EQ("", util::GetMacAddress());
    Ip({"addr", "add", "10.4.0.2/24", "dev", "late"});
    EXPECT_EQ("02:00:00:00:00:41", util::GetMacAddress());
    // An earlier interface now counts, and the found one stops counting: the cache holds.
    Ip({"addr", "add", "10.4.0.1/24", "dev", "early"});
    Ip({"link", "set", "late", "down"});
    EXPECT_EQ("02:00:00:00:00:40", lookup());
    EXPECT_EQ("02:00:00:00:00:41", util::GetMacAddress());
  });
  SKIP_WITHOUT_NAMESPACES(ran);
}

// The rule as the Windows adapter listing reaches it, without the namespaces above.
TEST(MacRuleTest, FirstInterfaceUpNotLoopbackWithIPv4AndAnAddress) {
  auto iface = [](bool up, bool loopback, bool ipv4, const std::string& hw) {
    util::NetInterface i;
    i.up = up;
    i.loopback = loopback;
    i.ipv4 = ipv4;
    i.hw = hw;
    return i;
  };
  struct Case {
    std::vector<util::NetInterface> interfaces;
    std::string want;  // empty: no address
  } cases[] = {
      {{}, ""},
      {{iface(true, true, true, "02:00:00:00:00:01")}, ""},
      {{iface(false, false, true, "02:00:00:00:00:02"),
        iface(true, false, false, "02:00:00:00:00:03"), iface(true, false, true, ""),
        iface(true, false, true, "02:00:00:00:00:04"),
        iface(true, false, true, "02:00:00:00:00:05")},
       "02:00:00:00:00:04"},
  };
  for (const Case& c : cases) {
    std::string mac;
    util::Status st = util::ChooseMacAddress(c.interfaces, &mac);
    if (c.want.empty()) {
      EXPECT_EQ("unable to determine MAC address", st.message());
    } else {
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(c.want, mac);
    }
  }
}

TEST(MacRuleTest, HardwareAddressText) {
  const unsigned char bytes[30] = {0x02, 0xAB, 0x0c, 0, 0, 0xff};
  EXPECT_EQ("02:ab:0c:00:00:ff", util::HardwareAddressText(bytes, 6));
  EXPECT_EQ("", util::HardwareAddressText(bytes + 6, 8));  // all zero, as tunnels report
  EXPECT_EQ("", util::HardwareAddressText(bytes, 0));
  // Never more than the longest link-layer address there is.
  EXPECT_EQ(util::HardwareAddressText(bytes, util::kMaxHardwareAddress),
            util::HardwareAddressText(bytes, sizeof bytes));
  const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const unsigned char plain[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_TRUE(util::IsIPv4MappedAddress(mapped));
  EXPECT_FALSE(util::IsIPv4MappedAddress(plain));
}

}  // namespace
