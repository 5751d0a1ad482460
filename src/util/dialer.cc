#include "util/dialer.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "util/spread.h"

namespace util {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The code of a failed connect: a refusal and a time-out are told apart from other failures.
Code connectCode(int err) {
  if (err == ECONNREFUSED) return Code::kRefused;
  if (err == ETIMEDOUT) return Code::kTimeout;
  return Code::kIo;
}

milliseconds leftUntil(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// One address within limit.
Status connectOne(const addrinfo* ai, milliseconds limit, UniqueFd* out) {
  UniqueFd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd.valid()) return Status::Error(Code::kIo, "socket: " + ErrnoText(errno));
  int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) {
    const auto deadline = Clock::now() + limit;
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, leftUntil(deadline).count())));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return Status::Error(Code::kTimeout, "connect: i/o timeout");
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    rc = soerr == 0 ? 0 : -1;
    errno = soerr;
  }
  if (rc != 0) return Status::Error(connectCode(errno), "connect: " + ErrnoText(errno));
  *out = std::move(fd);
  return Status::OK();
}

StatusOr<UniqueFd> connectAny(const std::string& host, long long port, DialLimits limits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    return Status::Error(
        Code::kNotFound,
        fmt::format("lookup {}: {}", host,
                    gai == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(gai))));
  }
  std::vector<const addrinfo*> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) addresses.push_back(ai);
  const auto deadline = Clock::now() + limits.total;
  Status last = Status::Error(Code::kNotFound, "no address");
  UniqueFd fd;
  for (size_t i : SpreadOrder(addresses.size())) {
    milliseconds left = leftUntil(deadline);
    if (left.count() <= 0) {
      last = Status::Error(Code::kTimeout, "connect: i/o timeout");
      break;
    }
    last = connectOne(addresses[i], std::min(left, limits.perAddress), &fd);
    if (last.ok()) break;
  }
  ::freeaddrinfo(list);
  if (!last.ok()) return last;
  return fd;
}

}  // namespace

StatusOr<UniqueFd> DialTcp(const std::string& host, long long port, DialLimits limits) {
  std::string where = fmt::format("{}:{}", host, port);
  if (port < 1 || port > 65535) {
    return Status::Error(Code::kInvalid, fmt::format("dial tcp {}: invalid port", where));
  }
  StatusOr<UniqueFd> connected = connectAny(host, port, limits);
  if (!connected.ok()) {
    const Status& st = connected.status();
    return Status::Error(st.code(), fmt::format("dial tcp {}: {}", where, st.message()));
  }
  return connected;
}

}  // namespace util
