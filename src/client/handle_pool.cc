#include "client/handle_pool.h"

#include <vector>

#include "util/mutex.h"

namespace client::internal {

namespace {

// Idle pooled handles kept beyond this are closed: enough for the few workers that call the
// platform at the same time, without holding many sockets open.
constexpr size_t kMaxIdleHandles = 4;

class Pool {
 public:
  CURL* Take() EXCLUDES(mu_) {
    CURL* h = nullptr;
    {
      util::MutexLock lock(&mu_);
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      }
    }
    if (h == nullptr) return curl_easy_init();
    curl_easy_reset(h);
    return h;
  }

  void Give(CURL* h) EXCLUDES(mu_) {
    {
      util::MutexLock lock(&mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

 private:
  util::Mutex mu_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
};

Pool& pool() {
  // Never destroyed: workers may still call out while the process exits.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

CURLcode GlobalInit() {
  // curl_global_init is not safe against a concurrent first use; a function-local static runs it
  // exactly once.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

Handle::Handle(bool own) : own_(own), h_(own ? curl_easy_init() : pool().Take()) {}

Handle::~Handle() {
  if (h_ == nullptr) return;
  if (own_) {
    curl_easy_cleanup(h_);
  } else {
    pool().Give(h_);
  }
}

}  // namespace client::internal
