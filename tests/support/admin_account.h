// Throwaway system accounts for the settings pages' administrator check, and the PAM service file
// the tests authenticate them through, so no test touches /etc/pam.d or a real account.
//
//   testsupport::ThrowawayAccount outsider('o');          // a user in no administrators' group
//   cli.Get("/config", {{"Authorization", outsider.Authorization()}});   // 403
//   cli.Get("/config", testsupport::AdminHeaders());                     // the process's admin
//
// Names carry the process id and a letter (TestAdmin takes "z"), so the tests that ctest runs side
// by side never meet.
// Accounts and groups go with their object; ones left by a process that died are removed the
// next time a test makes one. Needs root (useradd, chpasswd).
#pragma once

#include <string>
#include <vector>

#include "support/http_client.h"

namespace testsupport {

// A directory holding a PAM service file "oriqsteward" that asks pam_unix only; process-wide,
// made on first use. Also made PAM's directory of this process (util::SetPamConfDirForTesting);
// agents run as children get it as ORIQSTEWARD_TEST_PAM_DIR (SandboxedAgentEnv).
const std::string& TestPamDir();

// A system group named for this process and tag, removed by the destructor.
class ThrowawayGroup {
 public:
  explicit ThrowawayGroup(char tag);
  ~ThrowawayGroup();
  ThrowawayGroup(const ThrowawayGroup&) = delete;
  ThrowawayGroup& operator=(const ThrowawayGroup&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A system account named for this process and tag, without login shell, with a random password.
// Its primary group is primary_group, or a group of its own when that is empty; it is also a
// member of groups. Its home directory in the account database is home (made by the caller), or
// none. Removed by the destructor.
class ThrowawayAccount {
 public:
  ThrowawayAccount(char tag, const std::string& primary_group = "",
                   const std::vector<std::string>& groups = {}, const std::string& home = "");
  ~ThrowawayAccount();
  ThrowawayAccount(const ThrowawayAccount&) = delete;
  ThrowawayAccount& operator=(const ThrowawayAccount&) = delete;

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // "Basic <base64 of user:password>".
  std::string Authorization() const;

 private:
  std::string user_, password_;
};

// "Basic <base64 of text>", for credentials of any shape.
std::string BasicAuthorization(const std::string& user_colon_password);

// The administrator the web console's tests sign in with: a throwaway account in group "sudo",
// the administrators' group of a configuration that names none. Made on first use with
// TestPamDir(), removed when the process exits.
const ThrowawayAccount& TestAdmin();
// The Authorization header of TestAdmin(), as request headers.
Headers AdminHeaders();

}  // namespace testsupport
