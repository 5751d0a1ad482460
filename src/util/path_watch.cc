#include "util/path_watch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstddef>
#include <vector>

#include "util/strings.h"

namespace util {

namespace {

// A directory on the way: its entry for the next step made, removed, renamed or exchanged, or
// given other attributes, and the directory itself removed, moved or unmounted.
constexpr uint32_t kWayEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// The file's own directory: the file written too.
constexpr uint32_t kFileEvents = kWayEvents | IN_MODIFY | IN_CLOSE_WRITE;

}  // namespace

void PathWatch::Disarm() {
  fd_ = UniqueFd();
  path_.clear();
  below_.clear();
  changed_ = false;
}

bool PathWatch::Arm(const std::string& path) {
  Disarm();
  if (path.empty() || path.front() != '/') return false;
  std::vector<std::string> steps;
  for (const std::string& s : SplitAll(path.substr(1), '/')) {
    if (s.empty() || s == "." || s == "..") return false;
    steps.push_back(s);
  }
  if (steps.empty()) return false;
  fd_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd_.valid()) return false;
  // Each directory is watched before its next step is looked at, so whatever replaces that step
  // afterwards is an event already.
  std::string dir = "/";
  for (size_t i = 0; i < steps.size(); ++i) {
    const bool last = i + 1 == steps.size();
    int wd = ::inotify_add_watch(fd_.get(), dir.c_str(),
                                 (last ? kFileEvents : kWayEvents) | IN_ONLYDIR | IN_DONT_FOLLOW);
    // The same directory twice on the way (a bind mount) would share one watch: not armed.
    if (wd < 0 || below_.count(wd) != 0) {
      Disarm();
      return false;
    }
    below_[wd] = steps[i];
    std::string next = (dir == "/" ? "/" : dir + "/") + steps[i];
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0 || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
      Disarm();
      return false;
    }
    dir = std::move(next);
  }
  path_ = path;
  return true;
}

bool PathWatch::Unchanged() const {
  if (!fd_.valid() || changed_) return false;
  bool changed = false;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN: the queue is empty. Anything else: the watch can no longer be trusted.
      if (n < 0 && errno != EAGAIN) changed = true;
      break;
    }
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (changed) continue;
      // Without a name the event is the directory's own (or the queue's overflow).
      if (ev->len == 0) {
        changed = true;
        continue;
      }
      auto it = below_.find(ev->wd);
      if (it == below_.end() || it->second == ev->name) changed = true;
    }
  }
  if (changed) changed_ = true;
  return !changed;
}

bool PathWatch::Quiet() const {
  // FIONREAD: the bytes of the events queued, none of them taken. An error: not to be trusted.
  int queued = 0;
  return fd_.valid() && !changed_ && ::ioctl(fd_.get(), FIONREAD, &queued) == 0 && queued == 0;
}

}  // namespace util
