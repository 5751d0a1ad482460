/*
 * Checks that a descriptor wrapper closes its descriptor once on a move, a replacement or the end
 * of a scope, and that the write helper delivers a whole buffer or returns an errno value. Real
 * descriptors from /dev/null and a pipe are used, and the fcntl probe tells whether the kernel
 * still has one open.
 */
#include "util/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhateverWayItLeavesAndKeepsErrno) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    util::UniqueFd a(raw);
    util::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(raw, b.get());
    // Set just before the scope ends, so that the destructor's close runs between this line and
    // the check below.
    errno = ENOSPC;
  }
  EXPECT_EQ(ENOSPC, errno) << "the close must not replace the error being reported";
  EXPECT_FALSE(isOpen(raw));

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  util::UniqueFd kept(raw);
  kept = util::UniqueFd(other);
  EXPECT_FALSE(isOpen(raw)) << "assignment closes the descriptor it replaces";
  int released = kept.release();
  EXPECT_EQ(other, released);
  EXPECT_TRUE(isOpen(other));
  ::close(other);
}

TEST(WriteAllTest, WritesEveryByteThroughAPipeThatTakesThemInPieces) {
  int fds[2];
  ASSERT_EQ(0, ::pipe2(fds, O_CLOEXEC));
  util::UniqueFd readEnd(fds[0]);
  util::UniqueFd writeEnd(fds[1]);
  // Far more than a pipe holds, so the reader drains it while the writer is still at work.
  std::string data(4 << 20, '\0');
  // 7 * 4096 is a multiple of 256, so without i / 4096 all 4096-byte blocks would be alike. With
  // it block 0 starts with 0 and block 1 with 1, and a lost or swapped block shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buf, sizeof buf)) > 0) {
      got.append(buf, static_cast<size_t>(n));
    }
  });
  int err = util::WriteAll(writeEnd.get(), data);
  // Closing the write end gives the reader its end of file; without this the read loop would block
  // and join would hang.
  writeEnd = util::UniqueFd();
  reader.join();
  EXPECT_EQ(0, err);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes";
}

TEST(WriteAllTest, ReturnsTheErrnoOfTheFailedWrite) {
  EXPECT_EQ(EBADF, util::WriteAll(-1, "x"));
  int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  util::UniqueFd readOnly(ro);
  EXPECT_EQ(EBADF, util::WriteAll(readOnly.get(), "x"));
  EXPECT_EQ(0, util::WriteAll(-1, "")) << "nothing to write is no write";
}

}  // namespace
