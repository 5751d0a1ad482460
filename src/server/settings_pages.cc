#include "server/settings_pages.h"

#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_edit.h"
#include "config/config_loader.h"
#include "server/admin_auth.h"
#include "server/middleware.h"
#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/url.h"

namespace server {

namespace {

constexpr const char* kChallenge = R"(Basic realm="oriqsteward", charset="UTF-8")";

void render(Context& c, const std::string& page) {
  c.HTML(200, page, config::SettingsPageData(*config::LoadConfig()));
}

// A page that a browser loads for itself ("none": typed, bookmarked) or for one of our own pages
// ("same-origin") may pass; one that another site's page made it load may not, whatever it is.
bool fetchedForAnotherSite(const Context& c) {
  std::string site = c.GetHeader("Sec-Fetch-Site");
  return !site.empty() && !util::EqualFoldAscii(site, "same-origin") &&
         !util::EqualFoldAscii(site, "none");
}

bool refuse(Context& c, bool is_save) { return RefuseForeign(c, is_save) || RefuseNonAdmin(c); }

}  // namespace

bool IsLocalHostHeader(std::string_view host) {
  std::optional<util::HostPort> a = util::ParseHostPort(host);
  return a && (a->host == "localhost" || util::IsIpLiteral(a->host));
}

bool SameOrigin(std::string_view origin_or_referer, std::string_view host) {
  std::optional<util::Url> from = util::ParseAbsoluteUrl(origin_or_referer);  // "null" fails too
  std::optional<util::HostPort> self = util::ParseHostPort(host);
  if (!from || !self || from->port < 0) return false;
  // The console is plain HTTP, so a Host without a port means 80.
  return from->host == self->host && from->port == (self->port < 0 ? 80 : self->port);
}

// Answers 403 unless the request may use the settings pages. They hold the platform addresses and
// the secrets that decide where the agent sends its token and its broker password, so only a
// person at this computer may use them: the TCP peer must be a loopback address (forwarding
// headers are the client's word and count for nothing). The Host must be an address or
// "localhost": a DNS-rebinding page reaches us under its own name. And the request must not come
// from a page of another site: the listeners answer CORS with "*", so such a page could read the
// settings, and any page can post a form here without asking. The browser names the page in
// Origin for reads through fetch and for posts; a post without Origin still carries Referer.
// Browsers send no Origin on navigations and images, but name the kind of site in Sec-Fetch-Site.
// Every answer, the refusal included, stays out of frames and caches.
bool RefuseForeign(Context& c, bool is_save) {
  SetNoFrameNoStoreHeaders(c);
  std::string host = c.GetHeader("Host");
  bool allowed =
      util::IsLoopbackHost(c.PeerIP()) && IsLocalHostHeader(host) && !fetchedForAnotherSite(c);
  if (allowed) {
    std::string from = c.GetHeader("Origin");
    if (from.empty() && is_save) from = c.GetHeader("Referer");
    allowed = from.empty() || SameOrigin(from, host);
  }
  if (allowed) return false;
  c.Data(403, "text/plain; charset=utf-8", "403 forbidden");
  return true;
}

// Any local user reaches the loopback listeners, so the page's address alone does not say that
// an administrator asks. PAM decides, on the worker this route runs on. A wrong answer takes
// about 2 s whatever was wrong, so guessing is slow and says nothing about which accounts exist;
// no credentials at all is the browser's first try and gets the challenge at once.
bool RefuseNonAdmin(Context& c) {
  std::string header = c.GetHeader("Authorization");
  AdminCheck outcome = AdminCheck::kBadCredentials;
  if (!header.empty()) {
    std::optional<BasicCredentials> cred = ParseBasicAuthorization(header);
    if (cred)
      outcome = CheckAdministrator(cred->user, cred->password, config::AppConfig()->AdminGroup);
    if (cred) explicit_bzero(cred->password.data(), cred->password.size());
    explicit_bzero(header.data(), header.size());
    if (outcome == AdminCheck::kBadCredentials) util::SleepFor(kWrongCredentialsDelay);
  }
  if (outcome == AdminCheck::kAdmin) return false;
  if (outcome == AdminCheck::kNotInGroup) {
    c.Data(403, "text/plain; charset=utf-8", "403 forbidden");
    return true;
  }
  c.Header("WWW-Authenticate", kChallenge);
  c.Data(401, "text/plain; charset=utf-8", "401 unauthorized");
  return true;
}

void ShowConfig(Context& c) {
  if (refuse(c, false)) return;
  render(c, "config.html");
}

void ShowCheck(Context& c) {
  if (refuse(c, false)) return;
  render(c, "check.html");
}

void UpdateConf(Context& c) {
  if (refuse(c, true)) return;
  config::FormLookup form = [&c](std::string_view key) { return c.PostForm(key); };
  std::vector<config::FieldProblem> problems;
  util::Status st = config::SaveSettingsForm(form, &problems);
  if (!problems.empty()) {
    // Nothing was saved: the form comes back as typed, each refused value marked beside its input.
    c.HTML(200, "config.html", config::RejectedFormPageData(form, problems));
    return;
  }
  if (!st.ok()) {
    // Saves replace the file whole, so the earlier one is intact: say that this change is not.
    std::string path = config::ConfigFilePath();
    util::Console("Error writing JSON to file:", st.message());
    LOG_ERROR("保存配置失败 {}: {}", path, st.message());
    c.HTML(500, "savefailed.html", util::json::Json{{"file", path}, {"error", st.message()}});
    return;
  }
  render(c, "config.html");
}

}  // namespace server
