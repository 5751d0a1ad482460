// The process-wide curl handles of the exchanges: curl's one-time global set-up, and a pool of easy
// handles for plain-http addresses. A pooled handle keeps its connection and DNS caches across
// curl_easy_reset, so handing it from call to call reuses keep-alive connections; an "https"
// address gets a fresh handle of its own. A handle is used by one call at a time.
//
//   if (client::internal::GlobalInit() != CURLE_OK) ...
//   client::internal::Handle handle(/*own=*/startsOnTls);  // back to the pool, or closed, at scope
//   end
#pragma once

#include <curl/curl.h>

namespace client::internal {

// curl_global_init, run once whichever worker calls out first; its result every time.
CURLcode GlobalInit();

// An easy handle for one exchange: a fresh one when own, else one from the pool (nullptr when
// curl cannot make one).
class Handle {
 public:
  explicit Handle(bool own);
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  CURL* get() const { return h_; }

 private:
  bool own_;
  CURL* h_;
};

}  // namespace client::internal
