// The raw ends of a channel, as a test playing the worker or the monitor uses them: records sent
// with any descriptors attached, and whatever comes back read as it came.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/monitor_link.h"

namespace monitortest {

struct Pair {
  util::UniqueFd a, b;
};

inline Pair SocketPair(int type = SOCK_SEQPACKET) {
  int p[2] = {-1, -1};
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, p) != 0) return Pair();
  return {util::UniqueFd(p[0]), util::UniqueFd(p[1])};
}

// Sends bytes as one record with fds attached; false when the send fails.
inline bool SendRaw(int fd, std::string_view bytes, const std::vector<int>& fds = {}) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

struct Received {
  bool eof = false;  // the other end closed without sending
  std::string bytes;
  std::vector<util::UniqueFd> fds;
};

// The next record on fd, waiting at most 30 s; nullopt when nothing came in that time.
inline std::optional<Received> ReceiveRaw(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return std::nullopt;
  Received r;
  r.bytes.resize(util::monitor_link::kMaxRecordBytes + 1024);
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  iovec iov{r.bytes.data(), r.bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      r.fds.emplace_back(got);
    }
  }
  r.bytes.resize(static_cast<size_t>(n));
  r.eof = n == 0 && r.fds.empty();
  return r;
}

}  // namespace monitortest
