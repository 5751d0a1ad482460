#include "server/admin_auth.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/testing.h"
#include "util/base64.h"
#include "util/mutex.h"
#include "util/seams.h"
#include "util/strings.h"

namespace server {

namespace internal {
std::atomic<uint64_t> g_pam_checks{0};
}  // namespace internal

namespace {

// "Basic " plus the base64 of the longest name, ":" and the longest password, with room for
// blanks: anything longer cannot be credentials we would accept, so it is not decoded.
constexpr size_t kMaxHeaderBytes = 16 + (kMaxUserBytes + 1 + kMaxPasswordBytes + 2) / 3 * 4;

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool hasControl(std::string_view s) {
  for (char c : s) {
    auto ch = static_cast<unsigned char>(c);
    if (ch < 0x20 || ch == 0x7f) return true;
  }
  return false;
}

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

// pam_unix asks the application to wait about 2 s after a failure; the caller waits instead, the
// same time for every kind of failure, so PAM's own wait is skipped.
void noFailDelay(int, unsigned, void*) {}

// Buffers for the reentrant account look-ups, grown while the system asks for more.
template <class Record, class Lookup>
bool lookUp(Lookup lookup, Record* record, std::vector<char>* buf) {
  buf->resize(4096);
  for (;;) {
    Record* found = nullptr;
    int err = lookup(record, buf->data(), buf->size(), &found);
    if (err == ERANGE && buf->size() < (size_t{1} << 20)) {
      buf->resize(buf->size() * 4);
      continue;
    }
    return err == 0 && found != nullptr;
  }
}

}  // namespace

std::optional<BasicCredentials> ParseBasicAuthorization(std::string_view header) {
  header = trimBlanks(header);
  if (header.size() > kMaxHeaderBytes || header.size() < 6) return std::nullopt;
  if (!util::EqualFoldAscii(header.substr(0, 5), "basic") || header[5] != ' ') return std::nullopt;
  // Strict standard base64, as every browser writes it.
  std::string decoded;
  if (!util::DecodeBase64(trimBlanks(header.substr(6)), &decoded)) return std::nullopt;
  size_t colon = decoded.find(':');
  if (colon == 0 || colon == std::string::npos) return std::nullopt;
  BasicCredentials cred{decoded.substr(0, colon), decoded.substr(colon + 1)};
  explicit_bzero(decoded.data(), decoded.size());
  if (cred.user.size() > kMaxUserBytes || cred.password.size() > kMaxPasswordBytes ||
      hasControl(cred.user) || hasControl(cred.password)) {
    explicit_bzero(cred.password.data(), cred.password.size());
    return std::nullopt;
  }
  return cred;
}

bool IsAdministratorAccount(const std::string& user, const std::string& admin_group) {
  passwd pw{};
  std::vector<char> pwBuf;
  auto byName = [&user](passwd* r, char* b, size_t n, passwd** f) {
    return ::getpwnam_r(user.c_str(), r, b, n, f);
  };
  if (!lookUp(byName, &pw, &pwBuf)) return false;
  if (pw.pw_uid == 0) return true;
  if (admin_group.empty()) return false;

  group gr{};
  std::vector<char> grBuf;
  auto groupByName = [&admin_group](group* r, char* b, size_t n, group** f) {
    return ::getgrnam_r(admin_group.c_str(), r, b, n, f);
  };
  if (!lookUp(groupByName, &gr, &grBuf)) return false;

  std::vector<gid_t> groups(32);
  for (int tries = 0; tries < 8; ++tries) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      for (gid_t g : groups) {
        if (g == gr.gr_gid) return true;
      }
      return false;
    }
    groups.resize(static_cast<size_t>(n) > groups.size() ? static_cast<size_t>(n)
                                                         : groups.size() * 2);
  }
  return false;
}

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

AdminCheck CheckAdministrator(const std::string& user, const std::string& password,
                              const std::string& admin_group) {
  std::optional<std::string> account = Authenticate(user, password);
  if (!account) return AdminCheck::kBadCredentials;
  return IsAdministratorAccount(*account, admin_group) ? AdminCheck::kAdmin
                                                       : AdminCheck::kNotInGroup;
}

}  // namespace server
