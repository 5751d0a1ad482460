/*
 * Exercises util::monitor_link::Call from the worker's side while the test answers as the monitor.
 * The fixture connects the link to one end of a socket pair. A test starts a call on a second
 * thread, reads the raw request and its descriptors from the other end, answers on the reply
 * socket that came with them, and joins the thread for the status and the reply. Where no answer
 * is needed, Call runs on the test's own thread.
 */
#include "util/monitor_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "util/monitor_record.h"

namespace {

using monitortest::ReceiveRaw;
using monitortest::SendRaw;
using util::monitor_link::Reply;
using util::monitor_link::Verb;

// Returns only at end of file, so each copy of the pipe's write end has to be closed first or this
// blocks.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The test plays the monitor on its end of a pair the link is connected to; every test connects
// its own.
class MonitorLinkTest : public monitortest::ChannelTest {
 protected:
  // worker_ belongs to the base fixture, so the base set-up has to run before its descriptor goes
  // to the link.
  void SetUp() override {
    ChannelTest::SetUp();
    util::monitor_link::Connect(worker_.get());
  }

  // Runs the call on a thread of its own, so the test can answer it.
  void startCall(util::monitor_link::Request request, int fd = -1) {
    // request and fd are captured by value because startCall returns while the thread still uses
    // them. The thread writes status_ and reply_, so they may be read only after finishCall has
    // joined it. A second startCall also needs that join, since assigning over a joinable
    // std::thread ends the process.
    caller_ = std::thread(
        [this, request, fd] { status_ = util::monitor_link::Call(request, &reply_, fd); });
  }
  util::Status finishCall() {
    caller_.join();
    return status_;
  }

  std::thread caller_;
  util::Status status_;
  Reply reply_;
};

TEST_F(MonitorLinkTest, SendsReplySocketAndDescriptorAndTakesTheAnswersDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  util::UniqueFd packageRead(p[0]), packageWrite(p[1]);
  startCall({Verb::kInstallUpdate, {"c2ln"}}, packageWrite.get());

  std::optional<monitortest::Received> got = ReceiveRaw(monitor_.get());
  ASSERT_TRUE(got.has_value());
  util::StatusOr<util::monitor_link::Record> rec = util::monitor_link::DecodeRecord(got->bytes);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->verb, static_cast<uint8_t>(Verb::kInstallUpdate));
  EXPECT_EQ(rec->fields, std::vector<std::string>{"c2ln"});
  // Order matters: the reply socket comes first and the caller's descriptor second.
  ASSERT_EQ(got->fds.size(), 2u);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(::getsockopt(got->fds[0].get(), SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_SEQPACKET);
  // The second is the caller's own descriptor, and it stays the caller's.
  ASSERT_EQ(::write(got->fds[1].get(), "pkg", 3), 3);
  // The received duplicate and the original are both write ends of the same pipe; readAll sees end
  // of file only once both are gone.
  got->fds[1] = util::UniqueFd();
  packageWrite = util::UniqueFd();
  EXPECT_EQ(readAll(packageRead.get()), "pkg");

  int q[2];
  ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
  util::UniqueFd logRead(q[0]), logWrite(q[1]);
  ASSERT_EQ(::write(logWrite.get(), "log lines", 9), 9);
  logWrite = util::UniqueFd();
  Reply answer;
  answer.code = util::Code::kOk;
  answer.message = "done";
  answer.fields = {"installed"};
  ASSERT_TRUE(
      SendRaw(got->fds[0].get(), EncodeReply(Verb::kInstallUpdate, answer), {logRead.get()}));
  // With the test's own copy closed, the log bytes read below can only come through the descriptor
  // that travelled with the answer.
  logRead = util::UniqueFd();

  ASSERT_TRUE(finishCall().ok()) << status_.message();
  EXPECT_EQ(reply_.code, util::Code::kOk);
  EXPECT_EQ(reply_.message, "done");
  EXPECT_EQ(reply_.fields, std::vector<std::string>{"installed"});
  ASSERT_TRUE(reply_.fd.valid());
  EXPECT_EQ(readAll(reply_.fd.get()), "log lines");
  EXPECT_NE(::fcntl(reply_.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(MonitorLinkTest, AnAnswerThatIsNotOneIsAnIoFailure) {
  Reply ok;
  ok.code = util::Code::kOk;
  struct Case {
    const char* what;
    std::string bytes;  // empty: the reply socket is closed without an answer
    int fds;
  };
  // The third row has the right shape but the wrong verb, and the fourth lacks the reply mark. The
  // last carries two descriptors, where a Reply has room for one.
  const Case cases[] = {
      {"closed unanswered", "", 0},
      {"garbage", "garbage", 0},
      {"the answer to another verb", EncodeReply(Verb::kPowerOff, ok), 0},
      {"the request itself", *util::monitor_link::EncodeRecord(5, {}), 0},
      {"two descriptors", EncodeReply(Verb::kReadConfig, ok), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startCall({Verb::kReadConfig, {}});
    std::optional<monitortest::Received> got = ReceiveRaw(monitor_.get());
    ASSERT_TRUE(got.has_value() && got->fds.size() == 1);
    if (!c.bytes.empty()) {
      // The worker's end serves merely as a valid descriptor to attach; nothing is read from it.
      std::vector<int> fds(static_cast<size_t>(c.fds), worker_.get());
      ASSERT_TRUE(SendRaw(got->fds[0].get(), c.bytes, fds));
    }
    // Dropping the reply socket is the whole answer in the first row, and it is what ends the wait
    // in Call.
    got->fds.clear();
    util::Status st = finishCall();
    EXPECT_EQ(st.code(), util::Code::kIo) << st.message();
  }
}

TEST_F(MonitorLinkTest, FailsAtOnceWhenTheMonitorIsGone) {
  monitor_ = util::UniqueFd();
  Reply reply;
  util::Status st = util::monitor_link::Call({Verb::kReadConfig, {}}, &reply);
  EXPECT_EQ(st.code(), util::Code::kIo) << st.message();
}

TEST_F(MonitorLinkTest, FailsWhenTheMonitorGoesWhileTheCallWaits) {
  // Receiving the request below proves the call was sent, so the failure comes from the wait and
  // not from the send.
  startCall({Verb::kReadConfig, {}});
  std::optional<monitortest::Received> got = ReceiveRaw(monitor_.get());
  ASSERT_TRUE(got.has_value());
  // The monitor's end and the reply socket it held go with it.
  monitor_ = util::UniqueFd();
  got->fds.clear();
  util::Status st = finishCall();
  EXPECT_EQ(st.code(), util::Code::kIo) << st.message();
}

TEST_F(MonitorLinkTest, RefusesARequestThatDoesNotFitARecord) {
  Reply reply;
  // The third field alone is kMaxRecordBytes long, so the header and lengths push the record over.
  // The code is kInvalid, which keeps a bad request apart from a broken channel's kIo.
  util::Status st = util::monitor_link::Call(
      {Verb::kSaveConfig, {"u", "p", std::string(util::monitor_link::kMaxRecordBytes, '{')}},
      &reply);
  EXPECT_EQ(st.code(), util::Code::kInvalid);
}

}  // namespace
