/*
 * Runs monitor::Serve on a thread over a real socket pair and plays its worker from the test. A
 * request goes out as one record with a fresh reply socket as its first descriptor, and the answer
 * is read from that socket's other end. The tests check that bad input is answered with kInvalid
 * or dropped, that the loop goes on serving, and that the monitor keeps no descriptor it was sent.
 * They also cover the record size limit, the rate of refusal lines in the log, and calls from
 * several threads.
 */
#include "monitor/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "support/capture.h"
#include "util/monitor_link.h"
#include "util/monitor_record.h"

namespace {

using monitortest::ReceiveRaw;
using monitortest::SendRaw;
using util::monitor_link::kMaxRecordBytes;
using util::monitor_link::Verb;

// Takes the verb as a bare number, so a test can send ones that are no request, such as 9 or 0x85.
std::string record(uint8_t verb, const std::vector<std::string>& fields) {
  return util::monitor_link::EncodeRecord(verb, fields).value();
}

std::string record(Verb verb, const std::vector<std::string>& fields = {}) {
  return record(static_cast<uint8_t>(verb), fields);
}

// True once the other end of fd is closed and nothing was sent on it.
bool closedUnanswered(int fd) {
  // The 30-second limit turns a descriptor that the monitor still holds into a failed check
  // instead of a test that hangs.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 30000) != 1) return false;
  char c;
  // read gives 0 at end of file; a byte that was sent gives 1 and so false.
  return ::read(fd, &c, 1) == 0;
}

// A monitor serving its own socket pair on a thread; the test is its worker.
class ServeTest : public monitortest::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // The descriptor's number is copied before the thread starts, and monitor_ goes on owning it.
    // Serve is told that this process is its worker, with its own pid, uid and gid.
    serving_ = std::thread([fd = monitor_.get()] {
      monitor::Serve(fd, {::getpid(), ::getuid(), ::getgid(), false});
    });
  }
  void TearDown() override {
    // The end of the worker's stream is what ends Serve: the join below waits for it.
    ::shutdown(worker_.get(), SHUT_RDWR);
    // Without the join, destroying a running std::thread would end the whole test program.
    serving_.join();
  }

  // Sends bytes with a fresh reply socket before extra; gives the reply socket's other end.
  util::UniqueFd send(std::string_view bytes, std::vector<int> extra = {}) {
    // The test's copy of reply.b closes on return, leaving the one that was sent. End of file on
    // the returned end therefore means the monitor has let go of the reply socket.
    monitortest::Pair reply = monitortest::SocketPair();
    // The reply socket must be the first descriptor of a request; extra ones follow it.
    extra.insert(extra.begin(), reply.b.get());
    EXPECT_TRUE(SendRaw(worker_.get(), bytes, extra));
    return std::move(reply.a);
  }

  // The answer's code field, "" when what came is no answer of this channel.
  static std::string answerCode(int replyEnd) {
    std::optional<monitortest::Received> r = ReceiveRaw(replyEnd);
    if (!r || r->eof) return "";
    util::StatusOr<util::monitor_link::Record> rec = util::monitor_link::DecodeRecord(r->bytes);
    // An answer carries the reply bit and at least a code and a message.
    if (!rec.ok() || (rec->verb & util::monitor_link::kReplyBit) == 0 || rec->fields.size() < 2) {
      return "";
    }
    return rec->fields[0];
  }

  // Sends a plain request and wants an answer that decodes; its code is not looked at, as reading
  // the configuration may itself fail here.
  void expectStillServing(const std::string& after) {
    util::UniqueFd reply = send(record(Verb::kReadConfig));
    std::optional<monitortest::Received> r = ReceiveRaw(reply.get());
    ASSERT_TRUE(r.has_value()) << "no answer after " << after;
    EXPECT_TRUE(util::monitor_link::DecodeReply(Verb::kReadConfig, r->bytes).ok())
        << "after " << after;
  }

  std::thread serving_;
};

// Codes travel as decimal text, so answerCode's result is compared with this string.
const std::string kInvalid = std::to_string(static_cast<int>(util::Code::kInvalid));

TEST_F(ServeTest, RefusesWhatACompromisedWorkerSendsAndServesOn) {
  // Which descriptors travel with a record. Only the rows with a real reply socket can be
  // answered; for the others the test can check just that serving goes on and that nothing is
  // kept.
  enum Attached {
    kNothing,
    kReply,
    kPipeAsReply,
    kStreamAsReply,
    kReplyAndPipe,
    kReplyAndTwoPipes
  };
  struct Case {
    const char* what;
    std::string bytes;
    Attached attached;
  };
  std::string start = record(Verb::kStartProgram, {"client", "127.0.0.1", "1", "127.0.0.1", "2"});
  // Three header bytes and kMaxRecordBytes more, so 3 bytes over the limit.
  std::string oversized = "O\x05\x01" + std::string(kMaxRecordBytes, 'x');
  const Case cases[] = {
      {"garbage", "\x01\x02garbage", kReply},
      {"an empty record", "", kReply},
      {"an empty record alone", "", kNothing},
      {"a truncated record", start.substr(0, start.size() - 1), kReply},
      {"a record over the limit", oversized, kReply},
      {"no reply socket", record(Verb::kReadConfig), kNothing},
      {"a pipe as the reply socket", record(Verb::kReadConfig), kPipeAsReply},
      {"a stream socket as the reply socket", record(Verb::kReadConfig), kStreamAsReply},
      {"a descriptor where none belongs", record(Verb::kReadConfig), kReplyAndPipe},
      {"more descriptors than a request has", record(Verb::kReadConfig), kReplyAndTwoPipes},
      {"an unknown verb", record(9, {}), kReply},
      {"a reply's verb", record(0x85, {"0", ""}), kReply},
      {"an update without its package", record(Verb::kInstallUpdate, {""}), kReply},
      {"fields where none belong", record(Verb::kReadConfig, {"/etc/shadow"}), kReply},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New pipes and a new stream pair for each row, so the end-of-file checks at the bottom speak
    // of this row's descriptors alone.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    util::UniqueFd pipeRead(p[0]), pipeWrite(p[1]);
    int q[2];
    ASSERT_EQ(::pipe2(q, O_CLOEXEC), 0);
    util::UniqueFd pipe2Read(q[0]), pipe2Write(q[1]);
    monitortest::Pair stream = monitortest::SocketPair(SOCK_STREAM);
    util::UniqueFd reply;
    switch (c.attached) {
      case kNothing:
        ASSERT_TRUE(SendRaw(worker_.get(), c.bytes));
        break;
      case kReply:
        reply = send(c.bytes);
        break;
      case kPipeAsReply:
        ASSERT_TRUE(SendRaw(worker_.get(), c.bytes, {pipeWrite.get()}));
        break;
      case kStreamAsReply:
        ASSERT_TRUE(SendRaw(worker_.get(), c.bytes, {stream.b.get()}));
        break;
      case kReplyAndPipe:
        reply = send(c.bytes, {pipeWrite.get()});
        break;
      case kReplyAndTwoPipes:
        reply = send(c.bytes, {pipeWrite.get(), pipe2Write.get()});
        break;
    }
    // Still invalid for the rows that sent no usable reply socket, where there is no answer to
    // read.
    if (reply.valid()) {
      EXPECT_EQ(answerCode(reply.get()), kInvalid);
      EXPECT_TRUE(closedUnanswered(reply.get()));  // and nothing more
    }
    // Has to come before the checks below. For a row without a reply socket, this answer is the
    // only sign that the monitor has finished with the record.
    expectStillServing(c.what);
    // Records are taken in order: the monitor is done with this one and holds none of its
    // descriptors any more.
    pipeWrite = util::UniqueFd();
    // Once the test's own copies are closed, the other ends reach end of file only if the monitor
    // has closed what it received.
    pipe2Write = util::UniqueFd();
    stream.b = util::UniqueFd();
    EXPECT_TRUE(closedUnanswered(pipeRead.get()));
    EXPECT_TRUE(closedUnanswered(pipe2Read.get()));
    EXPECT_TRUE(closedUnanswered(stream.a.get()));
  }
}

TEST_F(ServeTest, TakesARecordOfTheFullSize) {
  // Whole, so it reaches the decoder, which refuses a field for a verb without fields.
  std::string full = record(Verb::kReadConfig, {std::string(kMaxRecordBytes - 3 - 4, 'x')});
  ASSERT_EQ(full.size(), kMaxRecordBytes);
  util::UniqueFd reply = send(full);
  std::optional<monitortest::Received> r = ReceiveRaw(reply.get());
  ASSERT_TRUE(r.has_value());
  util::StatusOr<util::monitor_link::Reply> answer =
      util::monitor_link::DecodeReply(Verb::kReadConfig, r->bytes);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->code, util::Code::kInvalid);
  // An oversized record is refused with kInvalid too, so the code alone would not show that the
  // record arrived whole; the message has to tell them apart.
  EXPECT_EQ(answer->message.find("too large"), std::string::npos) << answer->message;
}

TEST_F(ServeTest, LogsAFloodOfRefusalsInAFewLinesASecond) {
  testsupport::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  // Each refusal is awaited before the next is sent, so all 200 have been handled when the log is
  // counted.
  for (int i = 0; i < 200; ++i) {
    util::UniqueFd reply = send("garbage");
    ASSERT_EQ(answerCode(reply.get()), kInvalid);
  }
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  size_t lines = log.Grep("拒绝工作进程的请求").size();
  EXPECT_GE(lines, 1u);
  // The cast drops the fraction of a second, and the run may begin and end inside a counting
  // period, hence the 2 extra seconds. A run of under one second may log 5 * 2 = 10 lines for its
  // 200 refusals.
  EXPECT_LE(lines, 5u * static_cast<size_t>(seconds + 2));
}

TEST_F(ServeTest, AnswersCallsFromManyThreadsEachItsOwn) {
  // Call takes no channel argument, so all the threads below share this one connection.
  util::monitor_link::Connect(worker_.get());
  const std::vector<util::monitor_link::Request> requests = {
      {Verb::kReadConfig, {}},
      {Verb::kPeerOwner, util::monitor_link::ConnectionFields("127.0.0.1", 1, "127.0.0.1", 2)},
      {Verb::kClientLogs, {"list", "web", ""}},
      {Verb::kClientLogs, {"open", "web", "../x"}},  // refused by the decoder, still answered
  };
  // Eight threads over four requests send each request twice; threads 3 and 7 send the log name
  // that is refused.
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes only its own element and the vectors never
  // grow, so no lock is needed.
  std::vector<util::Status> results(kThreads);
  std::vector<util::monitor_link::Reply> replies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop goes on changing it; the rest is taken by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      results[i] = util::monitor_link::Call(requests[i % requests.size()], &replies[i]);
    });
  }
  for (std::thread& t : threads) t.join();
  // An answer to another caller's request would not decode as this caller's verb.
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(results[i].ok()) << i << ": " << results[i].message();
  }
  // The status of Call was ok for these as well: it says that an answer came, while the reply's
  // code says what the monitor made of the request.
  EXPECT_EQ(replies[3].code, util::Code::kInvalid);
  EXPECT_EQ(replies[7].code, util::Code::kInvalid);
}

}  // namespace
