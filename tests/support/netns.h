// Private network namespaces for tests that need interfaces of their own (the MAC rule, peers that
// are not loopback): the body runs in a forked child that enters fresh user (when permitted) and
// network namespaces, so the host's interfaces never show and nothing leaves the child's network.
//
//   bool ran = testsupport::InPrivateNetwork([] {
//     testsupport::Ip({"link", "set", "lo", "up"});
//     ...  // EXPECT_... here fail the test through the child's exit status
//   });
//   if (!ran) GTEST_SKIP() << "private network namespaces are not permitted here";
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Path of the "ip" command, or nullptr when there is none.
const char* IpCommand();

// Runs body in a child inside its own network namespace and waits for it. Returns false when
// namespaces (or the ip command) are not available here; failures inside the child fail the test.
bool InPrivateNetwork(const std::function<void()>& body);

// An address of the test range 198.18.0.0/15 on this host's lo, for fake platforms that must count
// as trusted hosts (loopback never is one). Each test process gets its own (from its process id,
// since ctest runs several at once); it is added at the first call and removed when the process
// exits. Empty when it cannot be added here (no ip command, not permitted): skip the test then.
std::string TestPlatformAddress();

// Inside InPrivateNetwork: brings lo up and gives the namespace a LAN address of its own (on one
// end of a veth pair; dummy links need a kernel module that is not everywhere). Connecting to that
// address from the namespace makes it the peer, as a host of the local network would be.
inline constexpr const char* kLanAddress = "10.77.0.1";
void AddLanAddress();

// Inside InPrivateNetwork: gives the child a mount namespace of its own in which /etc/hosts holds
// text, so a name of the test's own resolves to the addresses it chooses. Where that is not
// permitted the child ends as InPrivateNetwork's "not available" (the test skips).
void UseHostsFile(const std::string& text);

// Runs "ip" with the arguments; a failure fails the test.
void Ip(const std::vector<std::string>& args);

}  // namespace testsupport
