#include "server/guard.h"

#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "config/config.h"
#include "config/config_loader.h"
#include "config/trusted_hosts.h"
#include "http/middleware.h"
#include "server/admin_auth.h"
#include "server/requester.h"
#include "server/sign_in.h"
#include "util/json.h"
#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/url.h"

namespace server::guard {

namespace {

constexpr const char* kChallenge = R"(Basic realm="oriqsteward", charset="UTF-8")";

// Keeps an answer out of other sites' frames and out of caches.
void setNoFrameNoStoreHeaders(http::Context& c) {
  c.Header("Content-Security-Policy", "frame-ancestors 'none'");
  c.Header("X-Frame-Options", "DENY");
  c.Header("X-Content-Type-Options", "nosniff");
  c.Header("Cache-Control", "no-store");
}

// A DNS-rebinding page reaches the listeners under a name of its own, which the browser sends as
// Host. This computer is reached by address, as "localhost" or by its own host name. A request
// without Host (HTTP/1.0 tools) does not come from a browser.
bool hostRefused(const http::Context& c) {
  std::string host = c.GetHeader("Host");
  if (host.empty()) return false;
  std::optional<util::HostPort> hp = util::ParseHostPort(host);
  if (!hp) return true;
  if (hp->host == "localhost" || util::IsIpLiteral(hp->host)) return false;
  char own[256] = {};
  if (::gethostname(own, sizeof own - 1) != 0) return true;
  return !util::EqualFoldAscii(hp->host, own);
}

// A page may drive the agent only when a trusted platform or this computer served it. While no
// platform host is configured, only this computer's pages may.
bool pageTrusted(std::string_view address, const config::TrustedHostSet& trusted) {
  std::optional<util::Url> from = util::ParseAbsoluteUrl(address);
  return from && (util::IsLoopbackHost(from->host) || trusted.Contains(from->host));
}

// A browser names the page behind a request in Origin; only forms and fetches of pages served by a
// trusted platform or by this computer may drive the agent. "null" (sandboxed frames, local files)
// does not parse as an address and is refused with everything else that does not. Images, scripts
// and navigations carry no Origin, but a browser says in Sec-Fetch-Site that another site sent
// them, and names that site's page in Referer. A request with neither (tools, the meeting client)
// is no page's.
bool pageRefused(const http::Context& c) {
  std::string origin = c.GetHeader("Origin");
  if (origin.empty()) {
    std::string site = c.GetHeader("Sec-Fetch-Site");
    if (!util::EqualFoldAscii(site, "cross-site") && !util::EqualFoldAscii(site, "same-site")) {
      return false;
    }
    origin = c.GetHeader("Referer");
  }
  return !pageTrusted(origin, config::TrustedHostSet::Of(*config::AppConfig()));
}

// A page that a browser loads for itself ("none": typed, bookmarked) or for one of our own pages
// ("same-origin") may pass; one that another site's page made it load may not, whatever it is.
bool fetchedForAnotherSite(const http::Context& c) {
  std::string site = c.GetHeader("Sec-Fetch-Site");
  return !site.empty() && !util::EqualFoldAscii(site, "same-origin") &&
         !util::EqualFoldAscii(site, "none");
}

// The refusal page says which accounts may sign in and how to leave: a browser keeps sending the
// account it was given until it is closed.
util::json::Json refusalPage(bool signed_in) {
  std::string group = config::AppConfig()->AdminGroup;
  return {{"signedin", signed_in}, {"group", group}, {"rootonly", group.empty()}};
}

void logRefusedSave(std::string_view account, std::string_view reason) {
  LOG_INFO("保存配置被拒绝,账号:{},原因:{}", account.empty() ? "-" : util::LogValue(account),
           reason);
}

// Any local user reaches the loopback listeners, so the page's address alone does not say that
// an administrator asks. PAM decides, on the worker this route runs on, at most a few wrong
// passwords a second agent-wide (server/sign_in.h). A wrong answer takes about 2 s whatever was
// wrong, so guessing is slow and says nothing about which accounts exist; the connection holds
// that answer, not the worker, so a flood of wrong ones ties up no worker. No credentials at all
// is the browser's first try and gets the challenge at once. A save refused for wrong credentials
// is told by the sign-in's own line, which a guessing storm cannot multiply.
bool refuseNonAdmin(http::Context& c, Use use, std::string* account) {
  std::string header = c.GetHeader("Authorization");
  SignInResult signIn;
  if (!header.empty()) {
    std::optional<BasicCredentials> cred = ParseBasicAuthorization(header);
    if (cred) signIn = SignIn(c, *cred, config::AppConfig()->AdminGroup);
    if (cred) explicit_bzero(cred->password.data(), cred->password.size());
    explicit_bzero(header.data(), header.size());
    if (signIn.outcome == AdminCheck::kBadCredentials)
      c.HoldReply(util::TimerLength(kWrongCredentialsDelay));
  } else if (use == kSave) {
    logRefusedSave("", "未登录");
  }
  if (signIn.outcome == AdminCheck::kAdmin) {
    if (account) *account = std::move(signIn.account);
    return false;
  }
  if (signIn.outcome == AdminCheck::kNotInGroup) {
    if (use == kSave) logRefusedSave(signIn.account, "不是管理员");
    c.HTML(403, "denied.html", refusalPage(true));
    return true;
  }
  c.Header("WWW-Authenticate", kChallenge);
  c.HTML(401, "denied.html", refusalPage(false));
  return true;
}

}  // namespace

http::HandlerFunc Listener() {
  return [](http::Context& c) {
    http::RequestStart start = http::StartRequest();
    if (!hostRefused(c) && !pageRefused(c)) {
      c.Next();
      return;
    }
    // No cross-origin headers: the refusal is not meant to be read by the page. It is logged like
    // any answer, though it never reaches LogMiddleware.
    setNoFrameNoStoreHeaders(c);
    c.AbortWithStatus(403);
    http::LogAccess(c, start);
  };
}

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

// Answers 403 unless the request may use the console's pages. The settings pages hold the platform
// addresses and the secrets that decide where the agent sends its token and its broker password,
// so only a person at this computer may use them: the TCP peer must be a loopback address
// (forwarding headers are the client's word and count for nothing). The Host must be an address or
// "localhost": a DNS-rebinding page reaches us under its own name. And the request must not come
// from a page of another site: the listeners answer CORS with "*", so such a page could read the
// settings, and any page can post a form here without asking. The browser names the page in
// Origin for reads through fetch and for posts; a post without Origin still carries Referer.
// Browsers send no Origin on navigations and images, but name the kind of site in Sec-Fetch-Site.
// Every answer, the refusal included, stays out of frames and caches.
bool RefuseConsole(http::Context& c, Use use) {
  setNoFrameNoStoreHeaders(c);
  std::string host = c.GetHeader("Host");
  bool allowed =
      util::IsLoopbackHost(c.PeerIP()) && IsLocalHostHeader(host) && !fetchedForAnotherSite(c);
  if (allowed) {
    std::string from = c.GetHeader("Origin");
    if (from.empty() && use == kSave) from = c.GetHeader("Referer");
    allowed = from.empty() || SameOrigin(from, host);
  }
  if (allowed) return false;
  c.Data(403, "text/plain; charset=utf-8", "403 forbidden");
  return true;
}

namespace {

// The agent's own outbound call sent back here (a platform's redirect) would come with root's
// rights and whatever an administrator's browser holds: it is refused before credentials count.
bool refuseAgentItself(http::Context& c, Use use) {
  if (!FromAgentItself(c)) return false;
  if (use == kSave) logRefusedSave("", "本程序自身发出的请求");
  c.Data(403, "text/plain; charset=utf-8", "403 forbidden");
  return true;
}

}  // namespace

bool RefuseSettings(http::Context& c, Use use, std::string* account) {
  if (RefuseConsole(c, use)) {
    if (use == kSave) logRefusedSave("", "不是本机设置页发出的请求");
    return true;
  }
  return refuseAgentItself(c, use) || refuseNonAdmin(c, use, account);
}

}  // namespace server::guard
