// The one Context implementation: a request the transport has read whole, and the reply the chain
// builds, handed back to the transport when the chain has run.
//
//   internal::ContextImpl c(templates, request);
//   c.Run(chain, /*notFound=*/false);
//   c.TakeReply(&reply);
#pragma once

#include <boost/container/small_vector.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/handler.h"
#include "http/render.h"
#include "http/reply.h"
#include "http/request.h"

namespace http::internal {

// The handlers a request runs through: the router's middleware, then the route's handler.
using Chain = boost::container::small_vector<const HandlerFunc*, 8>;

class ContextImpl final : public Context {
 public:
  ContextImpl(const Templates& templates, const Request& req, Fields formFields)
      : templates_(templates), req_(req), formFields_(std::move(formFields)) {
    headers_.reserve(8);  // the cross-origin headers and a few more, without regrowing
  }

  const std::string& Method() const override { return req_.method; }
  const std::string& Path() const override { return req_.path; }
  const std::string& RawQuery() const override { return req_.rawQuery; }
  std::string RequestURI() const override { return req_.target; }
  std::string GetHeader(std::string_view name) const override { return req_.Header(name); }
  const std::string& Body() const override { return req_.body; }
  std::string ClientIP() const override;  // worked out once per request
  std::string PeerIP() const override { return req_.peerIp; }
  int PeerPort() const override { return req_.peerPort; }
  std::string LocalIP() const override { return req_.localIp; }
  int LocalPort() const override { return req_.localPort; }

  void Header(std::string_view name, std::string_view value) override;
  void Data(int status, std::string_view content_type, std::string body) override;
  void HTML(int status, const std::string& name, const util::json::Json& data) override;
  int ResponseStatus() const override { return status_; }
  bool Written() const override { return written_; }

  void HoldReply(std::chrono::milliseconds hold) override { hold_ = hold; }

  void Next() override;
  void Abort() override { aborted_ = true; }
  bool IsAborted() const override { return aborted_; }

  // The reply of a handler that failed: 500 and nothing else of what it wrote.
  void ReplaceWithFailure();
  // Runs the chain; a request without a route ends with the router's own 404.
  // The chain must outlive the run.
  void Run(std::span<const HandlerFunc* const> chain, bool notFound);
  void TakeReply(Reply* reply);

 protected:
  const Fields& MultipartFields() const override { return formFields_; }

 private:
  const Templates& templates_;
  const Request& req_;
  Fields formFields_;
  std::string clientIp() const;

  std::span<const HandlerFunc* const> chain_;
  size_t index_ = static_cast<size_t>(-1);
  bool aborted_ = false;

  int status_ = 200;
  bool written_ = false;
  std::chrono::milliseconds hold_{0};
  std::string contentType_;
  std::string replyBody_;
  Fields headers_;
  mutable std::optional<std::string> clientIp_;
};

}  // namespace http::internal
