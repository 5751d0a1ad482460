#include "client/exchange.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>

#include "client/handle_pool.h"
#include "client/testing.h"
#include "util/local_address.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/url.h"

namespace client::internal {

namespace {

std::atomic<long> g_no_progress_seconds{kNoProgressLimit.count()};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Ctx {
  const Request* req = nullptr;
  CURL* handle = nullptr;
  std::string host;      // host and port the request was addressed to, for uploads
  std::string redirect;  // the current answer's Location
  ResponseHead cur;
  bool location = false;  // the current answer carries a Location header
  bool final = false;     // cur is the head of the answer that ends the exchange
  // The request being sent follows a redirect to this host; hasBody: it still carries the body.
  std::optional<std::string> hop;
  bool hasBody = false;
  // A callback or a policy ended the exchange with this; sendingFailed when it ended on the
  // sending side, where an answer already seen does not count.
  std::optional<util::Status> abortStatus;
  bool sendingFailed = false;
  std::exception_ptr ex;
  char errbuf[CURL_ERROR_SIZE] = {};
};

using UrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Where a request or a redirect goes: the host as hostAllowed judges it and "host:port" (the
// scheme's port when none is written), both lower case; empty when the address does not parse.
struct Target {
  std::string host;
  std::string hostPort;
};

Target targetOf(CURLU* u) {
  char* host = nullptr;
  char* port = nullptr;
  Target t;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    t.hostPort = util::ToLowerAscii(host);
    t.hostPort += ':';
    t.hostPort += port;
    std::string_view h = host;
    // curl keeps the brackets of an IPv6 literal; hosts are judged without them.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    t.host = util::ToLowerAscii(h);
  }
  curl_free(host);
  curl_free(port);
  return t;
}

// Where following the current answer's Location leads: the Location resolved against the address
// of the request that got the answer. Empty when either does not parse.
Target redirectTarget(const Ctx& c) {
  char* current = nullptr;
  if (curl_easy_getinfo(c.handle, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK ||
      current == nullptr) {
    return {};
  }
  UrlPtr u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, current, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, c.redirect.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return {};
  }
  return targetOf(u.get());
}

// Whether the request may go to host: a host that does not parse never may.
bool allowed(const Request& req, const std::string& host) {
  return !req.hostAllowed || (!host.empty() && req.hostAllowed(host));
}

std::string shownHost(std::string_view host) {
  // A Location may be as long as a header line.
  return util::LogValue(host);
}

// "POST" -> "Post", as the exchange errors read: Post "http://host/path": cause.
std::string methodWord(const std::string& method) {
  std::string w = method;
  for (size_t i = 1; i < w.size(); ++i) w[i] = util::LowerAscii(w[i]);
  return w;
}

// The codes curl follows (FOLLOWLOCATION), like every common HTTP client.
bool followed(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// Why the redirect of an answer with this code to next may not be followed; nullptr when it may.
const char* redirectRefusal(const Ctx& c, long code, const Target& next) {
  const Request& req = *c.req;
  if (!req.followRedirects) return "redirect refused";
  if (req.upload && next.hostPort != c.host) return "redirect to another host refused";
  if (!allowed(req, next.host)) return "redirect to an untrusted host refused";
  if (util::IsLoopbackHost(next.host) || util::IsAddressOfThisComputer(next.host)) {
    return "redirect to this computer refused";
  }
  // 307 and 308 send the body again as it is.
  bool resends = code == 307 || code == 308;
  if (resends && c.hasBody && next.hostPort != c.host) return "redirect to another host refused";
  return nullptr;
}

void parseStatusLine(std::string_view line, ResponseHead* head) {
  size_t sp = line.find(' ');
  std::string rest = sp == std::string_view::npos ? "" : util::TrimSpace(line.substr(sp + 1));
  head->status = util::EscapeControl(rest);
  long long code = 0;
  if (util::ParseInt64(rest.substr(0, 3), &code)) head->code = static_cast<long>(code);
}

// Runs a callback's work. An exception must not cross curl: it is kept for Perform to throw once
// every handle is released, and the callback answers failed.
template <class R, class Work>
R guarded(Ctx* c, R failed, Work&& work) {
  try {
    return work();
  } catch (...) {
    c->ex = std::current_exception();
    return failed;
  }
}

size_t onHeader(char* data, size_t size, size_t nitems, void* userdata) {
  auto* c = static_cast<Ctx*>(userdata);
  size_t len = size * nitems;
  return guarded(c, size_t{0}, [&]() -> size_t {
    if (c->final) return len;  // trailers of a chunked body
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
      c->cur = ResponseHead{};
      c->location = false;
      c->redirect.clear();
      parseStatusLine(line, &c->cur);
      return len;
    }
    if (line.empty()) {
      long code = c->cur.code;
      if (code >= 100 && code < 200) return len;
      if (followed(code) && c->location) {
        Target next = redirectTarget(*c);
        if (const char* refusal = redirectRefusal(*c, code, next)) {
          c->sendingFailed = true;
          c->abortStatus = util::Status::Error(
              util::Code::kRefused,
              fmt::format("{} \"{}\": {} ({})", methodWord(c->req->method),
                          util::EscapeControl(c->req->url), refusal,
                          shownHost(next.host.empty() ? c->redirect : next.host)));
          return 0;
        }
        // curl turns a POST into a GET without body on these (CURLOPT_POSTREDIR left at 0).
        if (code == 301 || code == 302 || code == 303) c->hasBody = false;
        c->hop = next.host;
        return len;
      }
      c->final = true;
      if (c->req->on_head) {
        util::Status st = c->req->on_head(c->cur);
        if (!st.ok()) {
          c->abortStatus = std::move(st);
          return 0;
        }
      }
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name = util::TrimSpace(line.substr(0, colon));
    std::string value = util::TrimSpace(line.substr(colon + 1));
    if (util::EqualFoldAscii(name, "Location") && !value.empty() && !c->location) {
      c->location = true;
      c->redirect = value;
    }
    c->cur.headers.emplace_back(std::move(name), std::move(value));
    return len;
  });
}

size_t onBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* c = static_cast<Ctx*>(userdata);
  size_t len = size * nmemb;
  return guarded(c, size_t{0}, [&]() -> size_t {
    if (!c->final || !c->req->on_body) return len;
    util::Status st = c->req->on_body(std::string_view(data, len));
    if (!st.ok()) {
      c->abortStatus = std::move(st);
      return 0;
    }
    return len;
  });
}

size_t onRead(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* c = static_cast<Ctx*>(userdata);
  return guarded(c, size_t{CURL_READFUNC_ABORT}, [&]() -> size_t {
    size_t got = 0;
    util::Status st = c->req->source->Read(buffer, size * nitems, &got);
    if (!st.ok()) {
      c->sendingFailed = true;
      c->abortStatus = std::move(st);
      return CURL_READFUNC_ABORT;
    }
    return got;
  });
}

// Called on the connection a request is about to be sent on, new or reused: a redirect's hop that
// landed on this computer (a name resolving to loopback, say) ends here, before anything is sent.
int onPrereq(void* userdata, char* primaryIp, char*, int, int) {
  auto* c = static_cast<Ctx*>(userdata);
  return guarded(c, int{CURL_PREREQFUNC_ABORT}, [&]() -> int {
    if (!c->hop || primaryIp == nullptr || !util::IsAddressOfThisComputer(primaryIp)) {
      return CURL_PREREQFUNC_OK;
    }
    c->sendingFailed = true;
    c->abortStatus = util::Status::Error(
        util::Code::kRefused,
        fmt::format("{} \"{}\": redirect to this computer refused ({} at {})",
                    methodWord(c->req->method), util::EscapeControl(c->req->url),
                    shownHost(*c->hop), shownHost(primaryIp)));
    return CURL_PREREQFUNC_ABORT;
  });
}

int onSeek(void* userdata, curl_off_t offset, int origin) {
  auto* c = static_cast<Ctx*>(userdata);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  return c->req->source->Seek(static_cast<unsigned long long>(offset)) ? CURL_SEEKFUNC_OK
                                                                       : CURL_SEEKFUNC_FAIL;
}

// The request could not be built: nothing was sent.
Outcome unbuilt(std::string message) {
  Outcome out;
  out.status = util::Status::Error(util::Code::kInvalid, std::move(message));
  return out;
}

// The code of a transfer that curl ended: what callers tell apart, the rest is kIo.
util::Code transferCode(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
      return util::Code::kRefused;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return util::Code::kNotFound;
    case CURLE_OPERATION_TIMEDOUT:
      return util::Code::kTimeout;
    default:
      return util::Code::kIo;
  }
}

}  // namespace

const std::string* ResponseHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::EqualFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

void SetNoProgressLimitForTesting(std::optional<std::chrono::seconds> limit) {
  g_no_progress_seconds.store(limit.value_or(kNoProgressLimit).count());
}

Outcome Perform(const Request& req) {
  if (CURLcode rc = GlobalInit(); rc != CURLE_OK) {
    return unbuilt(fmt::format("curl_global_init: {}", curl_easy_strerror(rc)));
  }
  std::string shown = util::EscapeControl(req.url);
  bool startsOnTls = false;
  Target target;
  {
    UrlPtr u(curl_url(), &curl_url_cleanup);
    if (!u) return unbuilt("curl_url: out of memory");
    // Other schemes parse here and are refused by the protocol list when sent.
    CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, req.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (uc != CURLUE_OK) {
      return unbuilt(fmt::format("parse \"{}\": {}", shown, curl_url_strerror(uc)));
    }
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      startsOnTls = util::EqualFoldAscii(scheme, "https");
    }
    curl_free(scheme);
    target = targetOf(u.get());
  }
  if (!allowed(req, target.host)) {
    Outcome out;
    out.status = util::Status::Error(
        util::Code::kRefused, fmt::format("{} \"{}\": untrusted host refused ({})",
                                          methodWord(req.method), shown, shownHost(target.host)));
    return out;
  }

  // An address that mentions "https" anywhere gets a handle of its own and no proxy, as it always
  // has (tests hold callers to it); startsOnTls above is the scheme, for the redirect rule.
  const bool ownHandle = req.url.find("https") != std::string::npos;
  Handle handle(ownHandle);
  CURL* h = handle.get();
  if (h == nullptr) return unbuilt("curl_easy_init failed");

  Ctx ctx;
  ctx.req = &req;
  ctx.handle = h;
  ctx.host = std::move(target.hostPort);
  ctx.hasBody = req.method != "GET";
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    headers.release();
    headers.reset(next);
    return true;
  };
  // Without this curl would wait for "100 Continue" before sending larger bodies.
  bool ok = addHeader("Expect:");
  for (const auto& line : req.headers) ok = ok && addHeader(line);
  if (!ok) return unbuilt("curl_slist_append: out of memory");

  CURLcode rc = CURLE_OK;
  auto set = [&rc, h](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_URL, req.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, startsOnTls ? "https" : "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, ctx.errbuf);
  set(CURLOPT_HEADERFUNCTION, onHeader);
  set(CURLOPT_HEADERDATA, &ctx);
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, &ctx);
  set(CURLOPT_PREREQFUNCTION, onPrereq);
  set(CURLOPT_PREREQDATA, &ctx);
  set(CURLOPT_POSTREDIR, 0L);
  set(CURLOPT_HTTPHEADER, headers.get());
  if (req.direct || ownHandle) set(CURLOPT_PROXY, "");
  if (std::string ca = util::TestCaFile(); !ca.empty()) set(CURLOPT_CAINFO, ca.c_str());

  if (req.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (req.source != nullptr) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.source->Size()));
    set(CURLOPT_READFUNCTION, onRead);
    set(CURLOPT_READDATA, &ctx);
    set(CURLOPT_SEEKFUNCTION, onSeek);
    set(CURLOPT_SEEKDATA, &ctx);
  } else {
    static const char kEmpty[] = "";
    const char* data = req.body != nullptr ? req.body->data() : kEmpty;
    curl_off_t size = req.body != nullptr ? static_cast<curl_off_t>(req.body->size()) : 0;
    set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    set(CURLOPT_POSTFIELDS, data);
  }

  if (req.timeoutMs > 0) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<long long>(req.timeoutMs, LONG_MAX)));
  } else {
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
    if (req.stallLimits) {
      // Aborts only when not one byte moved for the whole period, so a slow transfer that keeps
      // moving is never cut.
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, g_no_progress_seconds.load());
    }
  }
  if (rc != CURLE_OK) {
    return unbuilt(fmt::format("curl_easy_setopt: {}", curl_easy_strerror(rc)));
  }

  rc = curl_easy_perform(h);
  if (ctx.ex) std::rethrow_exception(ctx.ex);

  Outcome out;
  if (ctx.final && !ctx.sendingFailed) out.head = ctx.cur;
  if (ctx.abortStatus) {
    out.status = *ctx.abortStatus;
    return out;
  }
  if (rc != CURLE_OK) {
    std::string cause = ctx.errbuf[0] != '\0' ? ctx.errbuf : curl_easy_strerror(rc);
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
    out.status = util::Status::Error(
        transferCode(rc), fmt::format("{} \"{}\": {}", methodWord(req.method), shown, cause));
    return out;
  }
  if (!ctx.final) {
    // A redirect answer curl did not follow after all: there is no answer to hand back.
    out.status = util::Status::Error(util::Code::kIo,
                                     fmt::format("{} \"{}\": redirect without a final answer ({})",
                                                 methodWord(req.method), shown, ctx.cur.status));
  }
  return out;
}

}  // namespace client::internal
