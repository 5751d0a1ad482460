#include "support/admin_account.h"

#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>

#include "support/support.h"
#include "util/base64.h"
#include "util/testing.h"

namespace testsupport {

namespace {

// Absolute paths: drills put recording stand-ins first on PATH.
constexpr const char* kUseradd = "/usr/sbin/useradd";
constexpr const char* kUserdel = "/usr/sbin/userdel";
constexpr const char* kGroupadd = "/usr/sbin/groupadd";
constexpr const char* kGroupdel = "/usr/sbin/groupdel";
// SHA-512 with the fewest rounds: the drills sign in hundreds of times, and the default hash
// costs a fifth of a second of CPU per check.
constexpr const char* kChpasswd = "/usr/sbin/chpasswd -c SHA512 -s 1000";

void run(const std::vector<std::string>& argv) {
  Captured r = RunCapture(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " " + argv.back() + " failed: " + r.out);
}

// Names of the first field of a passwd/group file line that a test process made and that
// process no longer runs.
std::vector<std::string> leftovers(const char* file) {
  static const std::regex kOurs("^oqsg?([0-9]+)[a-z]$");
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find(':'));
    std::smatch m;
    if (!std::regex_match(name, m, kOurs)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(m[1]));
    if (::kill(pid, 0) == -1 && errno == ESRCH) out.push_back(name);
  }
  return out;
}

// Removes what processes that died before their clean-up left behind; once per process.
void sweepOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const std::string& u : leftovers("/etc/passwd")) RunCapture({kUserdel, "-f", u});
    for (const std::string& g : leftovers("/etc/group")) RunCapture({kGroupdel, g});
  });
}

std::string nameFor(const char* prefix, char tag) {
  return prefix + std::to_string(::getpid()) + tag;
}

std::string randomPassword() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes failed");
  static const char kHex[] = "0123456789abcdef";
  std::string out = "Pw-";
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

const std::string& TestPamDir() {
  // Removed at exit, after TestAdmin's account (made later, so destroyed first).
  static const TempDir dir;
  static const bool written = [] {
    WriteFile(dir / "oriqsteward",
              "auth required pam_unix.so\n"
              "account required pam_unix.so\n");
    return true;
  }();
  (void)written;
  util::SetPamConfDirForTesting(dir.path());
  return dir.path();
}

ThrowawayGroup::ThrowawayGroup(char tag) : name_(nameFor("oqsg", tag)) {
  sweepOnce();
  run({kGroupadd, name_});
}

ThrowawayGroup::~ThrowawayGroup() { RunCapture({kGroupdel, name_}); }

ThrowawayAccount::ThrowawayAccount(char tag, const std::string& primary_group,
                                   const std::vector<std::string>& groups, const std::string& home)
    : user_(nameFor("oqs", tag)), password_(randomPassword()) {
  sweepOnce();
  std::vector<std::string> argv = {kUseradd, "-M", "-s", "/usr/sbin/nologin"};
  if (!home.empty()) argv.insert(argv.end(), {"-d", home});
  if (primary_group.empty()) {
    argv.push_back("-U");
  } else {
    argv.insert(argv.end(), {"-N", "-g", primary_group});
  }
  if (!groups.empty()) {
    std::string list;
    for (const auto& g : groups) list += (list.empty() ? "" : ",") + g;
    argv.insert(argv.end(), {"-G", list});
  }
  argv.push_back(user_);
  run(argv);
  FILE* p = ::popen(kChpasswd, "w");
  if (p == nullptr) throw std::runtime_error("chpasswd did not start");
  std::fprintf(p, "%s:%s\n", user_.c_str(), password_.c_str());
  if (::pclose(p) != 0) {
    RunCapture({kUserdel, "-f", user_});
    throw std::runtime_error("chpasswd failed for " + user_);
  }
}

ThrowawayAccount::~ThrowawayAccount() { RunCapture({kUserdel, "-f", user_}); }

std::string ThrowawayAccount::Authorization() const {
  return BasicAuthorization(user_ + ":" + password_);
}

std::string BasicAuthorization(const std::string& user_colon_password) {
  return "Basic " + util::EncodeBase64(user_colon_password);
}

const ThrowawayAccount& TestAdmin() {
  TestPamDir();
  // A static object: its destructor removes the account when the process exits normally, a
  // failed test included.
  static const ThrowawayAccount admin('z', "", {"sudo"});
  return admin;
}

Headers AdminHeaders() { return {{"Authorization", TestAdmin().Authorization()}}; }

}  // namespace testsupport
