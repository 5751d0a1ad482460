#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "util/process.h"

namespace testsupport {

namespace {

constexpr int kChildCannotEnter = 77;

bool writeProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters new user (when permitted) and network namespaces as root of the new user namespace, so
// that "ip" may configure links there.
bool enterPrivateNetwork() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
    return writeProcFile("/proc/self/setgroups", "deny") &&
           writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  return ::unshare(CLONE_NEWNET) == 0;
}

}  // namespace

const char* IpCommand() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return nullptr;
}

bool InPrivateNetwork(const std::function<void()>& body) {
  if (IpCommand() == nullptr) return false;
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (!enterPrivateNetwork()) ::_exit(kChildCannotEnter);
    body();
    std::fflush(stdout);
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildCannotEnter) return false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed, status " << status;
  return true;
}

namespace {

// Adds the address to lo while it lives, in the process that added it only: children that leave
// through exit() must not take it from their parent.
class LoAddress {
 public:
  LoAddress() {
    unsigned n = static_cast<unsigned>(::getpid()) % (2u << 16);
    std::string address = "198." + std::to_string(18 + (n >> 16)) + "." +
                          std::to_string((n >> 8) & 0xff) + "." + std::to_string(n & 0xff);
    if (IpCommand() == nullptr) return;
    auto ip = [&address](const char* verb) {
      return util::RunAndWait(IpCommand(), {"addr", verb, address + "/32", "dev", "lo"}).ok();
    };
    // A process that crashed may have left the same address behind: take it over.
    if (!ip("add") && !(ip("del") && ip("add"))) return;
    address_ = address;
    owner_ = ::getpid();
  }
  ~LoAddress() {
    if (!address_.empty() && ::getpid() == owner_) {
      (void)util::RunAndWait(IpCommand(), {"addr", "del", address_ + "/32", "dev", "lo"});
    }
  }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  pid_t owner_ = 0;
};

}  // namespace

std::string TestPlatformAddress() {
  static LoAddress added;
  return added.address();
}

void Ip(const std::vector<std::string>& args) {
  util::Status st = util::RunAndWait(IpCommand(), args);
  ASSERT_TRUE(st.ok()) << "ip failed: " << st.message();
}

void UseHostsFile(const std::string& text) {
  char path[] = "/tmp/oriq-hosts.XXXXXX";
  int fd = ::mkstemp(path);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  ok = ok && ::unshare(CLONE_NEWNS) == 0 &&
       ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
       ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(path);  // the bind mount keeps the file alive
  if (!ok) ::_exit(kChildCannotEnter);
}

void AddLanAddress() {
  Ip({"link", "set", "lo", "up"});
  Ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
  Ip({"addr", "add", std::string(kLanAddress) + "/24", "dev", "lan0"});
  Ip({"link", "set", "lan1", "up"});
  Ip({"link", "set", "lan0", "up"});
}

}  // namespace testsupport
