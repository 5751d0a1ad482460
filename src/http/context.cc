#include "http/context.h"

#include <arpa/inet.h>

#include "http/form.h"
#include "util/strings.h"

namespace http {

namespace {

constexpr const char* kNotFoundBody = "404 page not found";

bool isIP(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string headerSafe(std::string out) {
  for (char& ch : out) {
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  }
  return out;
}

}  // namespace

namespace internal {

std::string ContextImpl::ClientIP() const {
  if (!clientIp_) clientIp_ = clientIp();
  return *clientIp_;
}

std::string ContextImpl::clientIp() const {
  // Forwarding headers count only when every entry is an address, so a page cannot put arbitrary
  // text into the access line through them.
  const std::string& forwarded = req_.Header("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::vector<std::string> items = util::SplitAll(forwarded, ',');
    bool valid = true;
    for (auto& item : items) {
      item = util::TrimSpace(item);
      if (!isIP(item)) {
        valid = false;
        break;
      }
    }
    if (valid) return items.front();
  }
  std::string real = util::TrimSpace(req_.Header("X-Real-IP"));
  if (!real.empty() && isIP(real)) return real;
  return req_.peerIp;
}

void ContextImpl::Header(std::string_view name, std::string_view value) {
  for (auto it = headers_.begin(); it != headers_.end();) {
    it = util::EqualFoldAscii(it->first, name) ? headers_.erase(it) : std::next(it);
  }
  if (!value.empty())
    headers_.emplace_back(headerSafe(std::string(name)), headerSafe(std::string(value)));
}

void ContextImpl::Data(int status, std::string_view content_type, std::string body) {
  if (written_) return;
  written_ = true;
  status_ = status;
  contentType_ = content_type;
  replyBody_ = std::move(body);
}

void ContextImpl::HTML(int status, const std::string& name, const util::json::Json& data) {
  Data(status, "text/html; charset=utf-8", templates_.Render(name, data));
}

void ContextImpl::Next() {
  ++index_;
  while (!aborted_ && index_ < chain_.size()) {
    (*chain_[index_])(*this);
    ++index_;
  }
}

void ContextImpl::ReplaceWithFailure() {
  written_ = true;
  aborted_ = true;
  status_ = 500;
  contentType_.clear();
  replyBody_.clear();
}

void ContextImpl::Run(std::span<const HandlerFunc* const> chain, bool notFound) {
  chain_ = chain;
  if (notFound) status_ = 404;
  Next();
  if (!written_ && notFound && status_ == 404) Data(404, "text/plain", kNotFoundBody);
}

void ContextImpl::TakeReply(Reply* reply) {
  reply->status = status_;
  reply->headers = std::move(headers_);
  if (!contentType_.empty())
    reply->headers.emplace_back("Content-Type", headerSafe(std::move(contentType_)));
  reply->body = std::move(replyBody_);
  reply->hold = hold_;
}

}  // namespace internal

std::string Context::ContentType() const {
  return std::string(internal::MediaType(GetHeader("Content-Type")));
}

std::optional<std::string> Context::PostForm(std::string_view key) const {
  std::string type = ContentType();
  if (util::EqualFoldAscii(type, "multipart/form-data")) {
    for (const auto& [name, value] : MultipartFields()) {
      if (name == key) return value;
    }
    return std::nullopt;
  }
  if (!util::EqualFoldAscii(type, "application/x-www-form-urlencoded")) return std::nullopt;
  return internal::FormValue(Body(), key);
}

bool Context::BodyIsBlank() const {
  for (char c : Body()) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

void Context::JSON(int status, const util::json::Json& value) {
  JSONText(status, util::json::Dump(value));
}

void Context::JSONText(int status, std::string text) {
  Data(status, "application/json; charset=utf-8", std::move(text));
}

void Context::AbortWithStatus(int status) {
  Data(status, "", "");
  Abort();
}

const std::vector<std::pair<std::string, std::string>>& Context::MultipartFields() const {
  static const std::vector<std::pair<std::string, std::string>> kNone;
  return kNone;
}

}  // namespace http
