#include "monitor/pam_auth.h"

#include <security/pam_appl.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "monitor/testing.h"
#include "util/mutex.h"
#include "util/seams.h"

namespace monitor {

namespace internal {
std::atomic<uint64_t> g_pam_checks{0};
}  // namespace internal

namespace {

// Answers PAM's prompts from the request: the password for a hidden prompt, the user name for a
// shown one; messages get no answer. The answers are PAM's to free.
struct Answers {
  const std::string* user;
  const std::string* password;
};

int converse(int n, const struct pam_message** msgs, struct pam_response** out, void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* answers = static_cast<const Answers*>(data);
  auto* resp =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(n), sizeof(pam_response)));
  if (resp == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    const std::string* text = nullptr;
    if (msgs[i]->msg_style == PAM_PROMPT_ECHO_OFF) text = answers->password;
    if (msgs[i]->msg_style == PAM_PROMPT_ECHO_ON) text = answers->user;
    if (text == nullptr) continue;
    resp[i].resp = strdup(text->c_str());
    if (resp[i].resp == nullptr) {
      for (int k = 0; k < i; ++k) {
        if (resp[k].resp != nullptr) {
          explicit_bzero(resp[k].resp, std::strlen(resp[k].resp));
          std::free(resp[k].resp);
        }
      }
      std::free(resp);
      return PAM_BUF_ERR;
    }
  }
  *out = resp;
  return PAM_SUCCESS;
}

// pam_unix asks the application to wait about 2 s after a failure; the worker waits instead, the
// same time for every kind of failure, so PAM's own wait is skipped (and no monitor thread waits).
void noFailDelay(int, unsigned, void*) {}

}  // namespace

std::optional<std::string> Authenticate(const std::string& user, const std::string& password) {
  Answers answers{&user, &password};
  pam_conv conv{converse, &answers};
  pam_handle_t* pamh = nullptr;
  std::string confDir = util::PamConfDir();
  // The modules are not safe to run side by side (pam_unix reads the password and shadow files
  // through functions with static buffers): one check at a time, each a fraction of a second.
  static util::Mutex* pamMu = new util::Mutex;
  util::MutexLock lock(pamMu);
  internal::g_pam_checks.fetch_add(1, std::memory_order_relaxed);
  int rc = confDir.empty()
               ? pam_start(kPamService, user.c_str(), &conv, &pamh)
               : pam_start_confdir(kPamService, user.c_str(), &conv, confDir.c_str(), &pamh);
  if (rc != PAM_SUCCESS) {
    if (pamh != nullptr) pam_end(pamh, rc);
    return std::nullopt;
  }
  rc = pam_set_item(pamh, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&noFailDelay));
  if (rc == PAM_SUCCESS) rc = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  // A module may map the name it was given to another account: the group check is for that one.
  std::string account = user;
  if (rc == PAM_SUCCESS) {
    const void* item = nullptr;
    if (pam_get_item(pamh, PAM_USER, &item) == PAM_SUCCESS && item != nullptr) {
      account = static_cast<const char*>(item);
    }
  }
  pam_end(pamh, rc);
  if (rc != PAM_SUCCESS) return std::nullopt;
  return account;
}

AdminVerdict CheckAdministrator(const std::string& user, const std::string& password,
                                const std::string& admin_group) {
  std::optional<std::string> account = Authenticate(user, password);
  if (!account) return {};
  bool admin = util::IsAdministratorAccount(*account, admin_group);
  return {admin ? util::AdminCheck::kAdmin : util::AdminCheck::kNotInGroup, *account};
}

}  // namespace monitor
