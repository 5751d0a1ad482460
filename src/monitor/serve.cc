#include "monitor/serve.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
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
#include "util/mutex.h"
#include "util/strings.h"

namespace monitor {

namespace {

using util::monitor_link::Verb;

// Requests answered at once; one more waits in the channel until one of them has ended, so a
// flood of them holds no more than this many threads of the monitor, and a storm of launches
// from the pages is answered late rather than refused.
constexpr size_t kMaxInFlight = 32;
// Refusal lines per second; a worker that sends garbage in a loop must not fill the log.
constexpr int kRefusalLinesPerSecond = 5;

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
  int fd = reply.fd.get();
  (void)util::monitor_link::SendRecord(replyFd, record, &fd, reply.fd.valid() ? 1 : 0,
                                       MSG_DONTWAIT);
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

// The threads of the requests being answered: detached, counted, and waited for by the
// destructor. Detached, so a monitor serving for the process's life (the in-process one of the
// tests) keeps no ended thread around unjoined; the count lives in a block each thread shares,
// so the last thread's signal never touches a destroyed object.
class RequestThreads {
 public:
  RequestThreads() = default;
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  ~RequestThreads() {
    util::MutexLock lock(&state_->mu);
    while (state_->running > 0) state_->ended.Wait(&state_->mu);
  }

  // Runs work on a thread of its own, once fewer than kMaxInFlight run (waiting for one of them
  // to end); false when no thread can be had.
  template <class Work>
  bool Start(Work work) {
    {
      util::MutexLock lock(&state_->mu);
      while (state_->running >= kMaxInFlight) state_->ended.Wait(&state_->mu);
      ++state_->running;
    }
    try {
      std::thread([work = std::move(work), state = state_]() mutable {
        work();
        util::MutexLock lock(&state->mu);
        --state->running;
        state->ended.SignalAll();
      }).detach();
    } catch (const std::system_error&) {
      util::MutexLock lock(&state_->mu);
      --state_->running;
      return false;  // no thread to be had now: as busy as a full set
    }
    return true;
  }

 private:
  struct State {
    util::Mutex mu;
    util::CondVar ended;
    size_t running GUARDED_BY(mu) = 0;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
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
  Serve(fd, worker, [] {});
}

void Serve(int fd, const WorkerIdentity& worker, const std::function<void()>& ready) {
  RequestThreads threads;
  RefusalLog refusals;
  std::string buffer(util::monitor_link::kMaxRecordBytes, '\0');
  ready();
  for (;;) {
    util::monitor_link::Received got;
    if (!util::monitor_link::ReceiveRecord(fd, &buffer, 0, &got)) {
      LOG_ERROR("读取工作进程的请求失败: {}", util::ErrnoText(errno));
      return;
    }
    std::vector<util::UniqueFd>& fds = got.fds;
    // A record of no bytes reads like the end of the stream; only the socket's state tells.
    if (got.size == 0 && peerGone(fd)) break;
    std::string_view record(buffer.data(), got.size);
    Verb verb = static_cast<Verb>(record.size() > 1 ? static_cast<uint8_t>(record[1]) : 0);
    bool canAnswer = !fds.empty() && isReplySocket(fds[0].get());
    const char* unfit = nullptr;
    if ((got.flags & MSG_TRUNC) != 0) {
      unfit = "record too large";
    } else if ((got.flags & MSG_CTRUNC) != 0) {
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
