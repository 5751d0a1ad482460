#include "monitor/serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "monitor/request.h"
#include "util/log.h"
#include "util/monitor_record.h"
#include "util/strings.h"

namespace monitor {

namespace {

using util::monitor_link::Verb;

// Requests answered at once; one more is told "busy" rather than queued, so a flood of them
// holds no more than this many threads of the monitor.
constexpr size_t kMaxInFlight = 32;
// Refusal lines per second; a worker that sends garbage in a loop must not fill the log.
constexpr int kRefusalLinesPerSecond = 5;
// The reply socket and a request's own descriptor; one more is a truncated control message.
constexpr size_t kMaxDescriptors = 2;

// Only a socket-pair end of the channel's own kind can carry an answer back.
bool isReplySocket(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &len) != 0 || value != AF_UNIX) return false;
  len = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) == 0 && value == SOCK_SEQPACKET;
}

// Sends the answer and lets the socket go. Never waits: a worker that does not read its reply
// socket loses the answer, not a monitor thread.
void answer(int replyFd, Verb verb, const Reply& reply) {
  std::string record = util::monitor_link::EncodeReply(verb, reply);
  iovec iov{record.data(), record.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (reply.fd.valid()) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    int fd = reply.fd.get();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  while (::sendmsg(replyFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
  }
}

void answerError(int replyFd, Verb verb, util::Code code, std::string message) {
  Reply reply;
  reply.code = code;
  reply.message = std::move(message);
  answer(replyFd, verb, reply);
}

struct Dispatch {
  const WorkerIdentity& worker;
  util::UniqueFd& package;
  Reply* reply;

  void operator()(const PowerOff& r) { HandlePowerOff(worker, r, reply); }
  void operator()(const StartProgram& r) { HandleStartProgram(worker, r, reply); }
  void operator()(const CheckAdmin& r) { HandleCheckAdmin(worker, r, reply); }
  void operator()(const SaveConfig& r) { HandleSaveConfig(worker, r, reply); }
  void operator()(const ReadConfig& r) { HandleReadConfig(worker, r, reply); }
  void operator()(const InstallUpdate& r) {
    HandleInstallUpdate(worker, r, std::move(package), reply);
  }
  void operator()(const ClientLogs& r) { HandleClientLogs(worker, r, reply); }
  void operator()(const PeerOwnerQuery& r) { HandlePeerOwner(worker, r, reply); }
};

// The threads of the requests being answered. Used by the loop's thread only; a request's thread
// touches nothing of it but its own slot's flag.
class RequestThreads {
 public:
  RequestThreads() = default;
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  ~RequestThreads() {
    for (std::unique_ptr<Slot>& s : slots_) s->thread.join();
  }

  // Runs work on a thread of its own; false when kMaxInFlight are running already.
  template <class Work>
  bool Start(Work work) {
    reap();
    if (slots_.size() >= kMaxInFlight) return false;
    auto slot = std::make_unique<Slot>();
    std::atomic<bool>* done = &slot->done;
    try {
      slot->thread = std::thread([work = std::move(work), done]() mutable {
        work();
        done->store(true);
      });
    } catch (const std::system_error&) {
      return false;  // no thread to be had now: as busy as a full set
    }
    slots_.push_back(std::move(slot));
    return true;
  }

 private:
  struct Slot {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void reap() {
    for (size_t i = 0; i < slots_.size();) {
      if (!slots_[i]->done.load()) {
        ++i;
        continue;
      }
      slots_[i]->thread.join();
      slots_[i] = std::move(slots_.back());
      slots_.pop_back();
    }
  }

  std::vector<std::unique_ptr<Slot>> slots_;
};

// At most kRefusalLinesPerSecond lines; the first line of a later second tells how many were
// left out.
class RefusalLog {
 public:
  void Refused(std::string_view why) {
    auto now = std::chrono::steady_clock::now();
    if (now - windowStart_ >= std::chrono::seconds(1)) {
      windowStart_ = now;
      lines_ = 0;
    }
    if (lines_ >= kRefusalLinesPerSecond) {
      ++dropped_;
      return;
    }
    ++lines_;
    if (dropped_ > 0) {
      LOG_WARNING("拒绝工作进程的请求: {} (此前另有{}条未记录)", util::EscapeControl(why),
                  dropped_);
      dropped_ = 0;
    } else {
      LOG_WARNING("拒绝工作进程的请求: {}", util::EscapeControl(why));
    }
  }

 private:
  std::chrono::steady_clock::time_point windowStart_{};
  int lines_ = 0;
  unsigned long long dropped_ = 0;
};

// The worker's end is closed (or shut for writing): nothing more will come.
bool peerGone(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP)) != 0;
}

}  // namespace

void Serve(int fd, const WorkerIdentity& worker) {
  RequestThreads threads;
  RefusalLog refusals;
  std::string buffer(util::monitor_link::kMaxRecordBytes, '\0');
  for (;;) {
    alignas(cmsghdr) char control[CMSG_SPACE(kMaxDescriptors * sizeof(int))];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR("读取工作进程的请求失败: {}", util::ErrnoText(errno));
      return;
    }
    // Every descriptor that came is owned here first, so each way out closes it.
    std::vector<util::UniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
        fds.emplace_back(got);
      }
    }
    // A record of no bytes reads like the end of the stream; only the socket's state tells.
    if (n == 0 && peerGone(fd)) break;
    std::string_view record(buffer.data(), static_cast<size_t>(n));
    Verb verb = static_cast<Verb>(record.size() > 1 ? static_cast<uint8_t>(record[1]) : 0);
    bool canAnswer = !fds.empty() && isReplySocket(fds[0].get());
    const char* unfit = nullptr;
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      unfit = "record too large";
    } else if ((msg.msg_flags & MSG_CTRUNC) != 0) {
      unfit = "too many descriptors";
    } else if (fds.empty()) {
      unfit = "no reply socket";
    } else if (!canAnswer) {
      unfit = "the reply descriptor is not a socket of the channel's kind";
    }
    if (unfit != nullptr) {
      if (canAnswer) answerError(fds[0].get(), verb, util::Code::kInvalid, unfit);
      refusals.Refused(unfit);
      continue;
    }
    util::StatusOr<Request> request = DecodeRequest(record, fds.size() - 1);
    if (!request.ok()) {
      answerError(fds[0].get(), verb, util::Code::kInvalid, request.status().message());
      refusals.Refused(request.status().message());
      continue;
    }
    auto replyFd = std::make_shared<util::UniqueFd>(std::move(fds[0]));
    util::UniqueFd package = fds.size() > 1 ? std::move(fds[1]) : util::UniqueFd();
    bool started = threads.Start([&worker, verb, replyFd, r = std::move(request).value(),
                                  package = std::move(package)]() mutable {
      Reply reply;
      std::visit(Dispatch{worker, package, &reply}, r);
      answer(replyFd->get(), verb, reply);
    });
    if (!started) {
      answerError(replyFd->get(), verb, util::Code::kRefused, "busy");
      refusals.Refused("busy");
    }
  }
}

}  // namespace monitor
