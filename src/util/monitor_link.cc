#include "util/monitor_link.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "util/monitor_record.h"

namespace util::monitor_link {

namespace {

// A password check may wait for its turn behind others (the login rate rules), and an update's
// unpacking takes its time: generous, but never for ever.
constexpr std::chrono::seconds kCallLimit{120};

std::atomic<int> channel{-1};
// The process that connected: a copy of it made by fork alone (a test's child in a network
// namespace of its own) shares the socket but not the monitor's view, so it is not connected.
std::atomic<pid_t> connectedPid{0};

int channelOfThisProcess() {
  int fd = channel.load();
  return fd >= 0 && connectedPid.load() == ::getpid() ? fd : -1;
}

Status gone(const char* what, int err) {
  return Status::Error(Code::kIo, std::string(what) + ": " + ErrnoText(err));
}

bool isHangup(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN; }

int remainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for events on fd until the deadline: 1 when they came, 0 at the deadline, -1 on error.
int waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Sends the record with the descriptors attached, waiting (bounded) while the socket is full.
Status sendRequest(int fd, const std::string& record, const int* fds, size_t fdCount,
                   std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (SendRecord(fd, record, fds, fdCount, MSG_DONTWAIT) >= 0) return Status::OK();
    int err = errno;
    if (isHangup(err)) return Status::Error(Code::kIo, "the monitor is gone");
    if (err != EAGAIN && err != EWOULDBLOCK) return gone("send to the monitor", err);
    int w = waitFor(fd, POLLOUT, deadline);
    if (w == 0) return Status::Error(Code::kTimeout, "the monitor takes no request");
    if (w < 0) return gone("wait for the monitor", errno);
  }
}

// Reads the one answer on the reply socket, keeping a descriptor that came with it.
Status receiveReply(int fd, Verb verb, Reply* reply,
                    std::chrono::steady_clock::time_point deadline) {
  int w = waitFor(fd, POLLIN, deadline);
  if (w == 0) return Status::Error(Code::kTimeout, "the monitor did not answer in time");
  if (w < 0) return gone("wait for the monitor", errno);
  // Room for this answer only: most are a few bytes, and a room of the largest record on every
  // call of every thread is memory the allocator keeps.
  ssize_t size;
  do {
    size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  } while (size < 0 && errno == EINTR);
  if (size < 0) return gone("read the monitor's answer", errno);
  std::string buffer(std::min(static_cast<size_t>(size), kMaxRecordBytes + 1), '\0');
  Received got;
  if (!ReceiveRecord(fd, &buffer, MSG_DONTWAIT, &got)) {
    return gone("read the monitor's answer", errno);
  }
  if (got.size == 0 && got.fds.empty()) {
    return Status::Error(Code::kIo, "the monitor closed the request unanswered");
  }
  if ((got.flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || got.fds.size() > 1) {
    return Status::Error(Code::kIo, "the monitor's answer is malformed");
  }
  buffer.resize(got.size);
  StatusOr<Reply> decoded = DecodeReply(verb, buffer);
  if (!decoded.ok()) {
    return Status::Error(Code::kIo,
                         "the monitor's answer is malformed: " + decoded.status().message());
  }
  *reply = std::move(decoded).value();
  if (!got.fds.empty()) reply->fd = std::move(got.fds[0]);
  return Status::OK();
}

}  // namespace

void Connect(int fd) {
  connectedPid.store(::getpid());
  channel.store(fd);
}

bool Connected() { return channelOfThisProcess() >= 0; }

std::optional<uid_t> MonitorUid() {
  int fd = channelOfThisProcess();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

Status Call(const Request& request, Reply* reply, int fd) {
  int mainFd = channelOfThisProcess();
  if (mainFd < 0) return Status::Error(Code::kIo, "no monitor");
  StatusOr<std::string> record = EncodeRecord(static_cast<uint8_t>(request.verb), request.fields);
  if (!record.ok()) return record.status();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return gone("make a reply socket", errno);
  }
  UniqueFd mine(pair[0]);
  auto deadline = std::chrono::steady_clock::now() + kCallLimit;
  {
    // Once sent, the monitor holds the only other end: its answer, or its end closing when it
    // goes, is what wakes the wait below.
    UniqueFd theirs(pair[1]);
    int fds[2] = {theirs.get(), fd};
    Status sent = sendRequest(mainFd, *record, fds, fd >= 0 ? 2 : 1, deadline);
    if (!sent.ok()) return sent;
  }
  return receiveReply(mine.get(), request.verb, reply, deadline);
}

std::vector<std::string> ConnectionFields(const std::string& peerIp, int peerPort,
                                          const std::string& localIp, int localPort) {
  return {peerIp, std::to_string(peerPort), localIp, std::to_string(localPort)};
}

}  // namespace util::monitor_link
