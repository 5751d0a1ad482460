// The raw ends of a channel, as a test playing the worker or the monitor uses them: records sent
// with any descriptors attached, and whatever comes back read as it came.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/monitor_link.h"
#include "util/monitor_record.h"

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
  return util::monitor_link::SendRecord(fd, bytes, fds.data(), fds.size(), 0) ==
         static_cast<ssize_t>(bytes.size());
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
  util::monitor_link::Received got;
  if (!util::monitor_link::ReceiveRecord(fd, &r.bytes, MSG_DONTWAIT, &got)) return std::nullopt;
  r.bytes.resize(got.size);
  r.fds = std::move(got.fds);
  r.eof = got.size == 0 && r.fds.empty();
  return r;
}

// A test's end and the other end of one channel, as a fixture holds them.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pair p = SocketPair();
    ASSERT_TRUE(p.a.valid());
    monitor_ = std::move(p.a);
    worker_ = std::move(p.b);
  }

  util::UniqueFd monitor_, worker_;
};

}  // namespace monitortest
