/*
 * Pins down which records monitor::DecodeRequest turns into a typed request. Each table row gives
 * a verb, its fields and the number of descriptors that came along; the helpers encode it and the
 * decoder must accept it or answer kInvalid. The accepting table sits on the limits and the
 * refusing one steps just past them, so a changed limit shows up in one of the two. Descriptors
 * are only counted here, never opened or passed.
 */
#include "monitor/request.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "util/monitor_link.h"
#include "util/monitor_record.h"

namespace {

using util::monitor_link::Verb;

// The bytes are a well-formed record, so a refusal is about the request's shape and not its
// framing. The fields must fit in a record, since value() is taken without a check.
std::string record(Verb verb, const std::vector<std::string>& fields) {
  return util::monitor_link::EncodeRecord(static_cast<uint8_t>(verb), fields).value();
}

std::vector<std::string> start(std::vector<std::string> pair, std::vector<std::string> args = {},
                               std::string kind = "client") {
  // The kind goes first, then the four fields of the pair, then the arguments: start(kPair, {"x"})
  // gives six fields, "client" first and "x" last.
  std::vector<std::string> f = {kind};
  f.insert(f.end(), pair.begin(), pair.end());
  f.insert(f.end(), args.begin(), args.end());
  return f;
}

// Peer address, peer port, local address, local port, in the order the decoder reads them.
const std::vector<std::string> kPair = {"127.0.0.1", "40000", "127.0.0.1", "8080"};

// Works on a copy of kPair, so one field is wrong and the other three stay valid. Positions 0 and
// 2 are addresses, 1 and 3 are ports: pairWith(3, "65536") spoils only the local port.
std::vector<std::string> pairWith(size_t at, std::string value) {
  std::vector<std::string> p = kPair;
  p[at] = std::move(value);
  return p;
}

// One row of either table; what names it in the failure message.
struct Case {
  const char* what;
  Verb verb;
  std::vector<std::string> fields;
  // Rows that attach nothing leave this out. An install request is the one shape that needs a
  // descriptor, and it needs exactly one.
  size_t fds = 0;
};

// A log name 64 steps below the log directory, as deep as the clean-up walks.
std::string deepestLogName() {
  // One "d" and 63 times "/d" make 64 steps in 127 bytes. That is well under the 255-byte name
  // limit, so adding one more "/d" tests the depth alone.
  std::string name = "d";
  for (int i = 1; i < 64; ++i) name += "/d";
  return name;
}

TEST(DecodeRequestTest, AcceptsEachVerbInItsOneShape) {
  const std::string deepest = deepestLogName();
  // Rows at a limit (32 arguments, 8 KiB in one argument, 256 bytes of user, 512 of password, 4096
  // of signature, 255 of log name, 64 steps) each have a partner one past it in the refusing
  // table. An empty signature is a valid shape: whether an unsigned package may be installed is
  // for the install handler to decide, not the decoder. "...log" passes because only a whole step
  // of "." or ".." is refused.
  const Case cases[] = {
      {"power off", Verb::kPowerOff, {}},
      {"start the client", Verb::kStartProgram, start(kPair)},
      {"start the player with arguments", Verb::kStartProgram,
       start(kPair, {"--fullscreen", "", std::string(8 * 1024, 'a')}, "player")},
      {"start audio settings", Verb::kStartProgram, start(kPair, {}, "audio")},
      {"32 arguments", Verb::kStartProgram, start(kPair, std::vector<std::string>(32, "x"))},
      {"IPv6 pair", Verb::kStartProgram, start({"::1", "1", "::FFFF:127.0.0.1", "65535"})},
      {"check admin", Verb::kCheckAdmin, {"alice", "secret"}},
      {"check admin at the bounds",
       Verb::kCheckAdmin,
       {std::string(256, 'u'), std::string(512, 'p')}},
      {"save config", Verb::kSaveConfig, {"alice", "secret", "{\"ServerPort\":\"8080\"}"}},
      {"read config", Verb::kReadConfig, {}},
      {"install update", Verb::kInstallUpdate, {"c2ln"}, 1},
      {"install unsigned update", Verb::kInstallUpdate, {""}, 1},
      {"install update, longest signature", Verb::kInstallUpdate, {std::string(4096, 's')}, 1},
      {"list web logs", Verb::kClientLogs, {"list", "web", ""}},
      {"open a console log", Verb::kClientLogs, {"open", "console", "log_2025-01-01.log"}},
      {"delete a web log", Verb::kClientLogs, {"delete", "web", std::string(255, 'n')}},
      {"name with dots inside", Verb::kClientLogs, {"open", "web", "...log"}},
      {"list a subdirectory", Verb::kClientLogs, {"list", "web", "sub"}},
      {"delete in a subdirectory", Verb::kClientLogs, {"delete", "web", "sub/deeper/a.log"}},
      {"64 steps down", Verb::kClientLogs, {"list", "console", deepest}},
      {"peer owner", Verb::kPeerOwner, kPair},
  };
  for (const Case& c : cases) {
    util::StatusOr<monitor::Request> r = monitor::DecodeRequest(record(c.verb, c.fields), c.fds);
    EXPECT_TRUE(r.ok()) << c.what << ": " << r.status().message();
  }
}

TEST(DecodeRequestTest, TakesTheFieldsAsSent) {
  util::StatusOr<monitor::Request> r = monitor::DecodeRequest(
      record(Verb::kStartProgram, start(kPair, {"a b", "--x=1"}, "player")), 0);
  // Has to hold before the request is looked at; std::get throws if r holds another kind of
  // request.
  ASSERT_TRUE(r.ok());
  const auto& s = std::get<monitor::StartProgram>(*r);
  // The word on the wire is "player"; the enum has its own name for it.
  EXPECT_EQ(s.kind, monitor::ProgramKind::kVideoPlayer);
  EXPECT_EQ(s.connection.peerIp, "127.0.0.1");
  // Ports arrive as decimal text and leave as numbers, so code after the decoder need not parse
  // them again.
  EXPECT_EQ(s.connection.peerPort, 40000);
  EXPECT_EQ(s.connection.localIp, "127.0.0.1");
  EXPECT_EQ(s.connection.localPort, 8080);
  // "a b" stays one argument: nothing is split at blanks or at '='.
  EXPECT_EQ(s.args, (std::vector<std::string>{"a b", "--x=1"}));

  // Assigning to r replaces the request that s refers to, so s must not be used from here on.
  r = monitor::DecodeRequest(record(Verb::kClientLogs, {"delete", "console", "a.log"}), 0);
  ASSERT_TRUE(r.ok());
  const auto& l = std::get<monitor::ClientLogs>(*r);
  EXPECT_EQ(l.operation, monitor::LogOperation::kDelete);
  EXPECT_EQ(l.directory, monitor::LogDirectory::kConsole);
  EXPECT_EQ(l.name, "a.log");

  r = monitor::DecodeRequest(record(Verb::kSaveConfig, {"u", "p", "{}"}), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<monitor::SaveConfig>(*r).content, "{}");
}

TEST(DecodeRequestTest, RefusesEveryOtherShape) {
  // The length is given because a plain literal would end at the NUL and leave just "a".
  const std::string nul("a\0b", 3);
  const std::string deepest = deepestLogName();
  // The port rows are forms a lenient number parser would take: a sign, a leading zero, a blank in
  // front, or twenty digits that overflow 64 bits. The address with a NUL has 9 good characters
  // and then the zero byte, so a parser working on C strings would stop early and accept it. Log
  // names are judged step by step, which is why "..", an empty step, a leading slash and a
  // trailing slash are all refused wherever they stand. The last rows take verbs outside the
  // request range.
  const Case cases[] = {
      {"power off with a field", Verb::kPowerOff, {""}},
      {"power off with a descriptor", Verb::kPowerOff, {}, 1},
      {"read config with a field", Verb::kReadConfig, {"config.json"}},
      {"start without a pair", Verb::kStartProgram, {"client"}},
      {"start with a short pair", Verb::kStartProgram, {"client", "127.0.0.1", "1", "127.0.0.1"}},
      {"start with 33 arguments", Verb::kStartProgram,
       start(kPair, std::vector<std::string>(33, "x"))},
      {"start an unknown kind", Verb::kStartProgram, start(kPair, {}, "shell")},
      {"start a kind in capitals", Verb::kStartProgram, start(kPair, {}, "Client")},
      {"argument over 8 KiB", Verb::kStartProgram, start(kPair, {std::string(8 * 1024 + 1, 'a')})},
      {"argument with NUL", Verb::kStartProgram, start(kPair, {nul})},
      {"start with a descriptor", Verb::kStartProgram, start(kPair), 1},
      {"port 0", Verb::kPeerOwner, pairWith(1, "0")},
      {"port 65536", Verb::kPeerOwner, pairWith(3, "65536")},
      {"port with a sign", Verb::kPeerOwner, pairWith(1, "+80")},
      {"port with a leading zero", Verb::kPeerOwner, pairWith(3, "080")},
      {"port with blanks", Verb::kPeerOwner, pairWith(1, " 80")},
      {"port empty", Verb::kPeerOwner, pairWith(1, "")},
      {"port huge", Verb::kPeerOwner, pairWith(1, "99999999999999999999")},
      {"ip empty", Verb::kPeerOwner, pairWith(0, "")},
      {"ip a name", Verb::kPeerOwner, pairWith(2, "localhost")},
      {"ip with a path", Verb::kPeerOwner, pairWith(0, "127.0.0.1/8")},
      {"ip with NUL", Verb::kPeerOwner, pairWith(0, std::string("127.0.0.1\0", 10))},
      {"ip over 64 bytes", Verb::kPeerOwner, pairWith(2, std::string(65, '1'))},
      {"peer owner with an extra field",
       Verb::kPeerOwner,
       {"127.0.0.1", "1", "127.0.0.1", "2", ""}},
      {"check admin without password", Verb::kCheckAdmin, {"alice"}},
      {"check admin with an extra field", Verb::kCheckAdmin, {"alice", "pw", ""}},
      {"user over 256 bytes", Verb::kCheckAdmin, {std::string(257, 'u'), "pw"}},
      {"password over 512 bytes", Verb::kCheckAdmin, {"alice", std::string(513, 'p')}},
      {"user with NUL", Verb::kCheckAdmin, {nul, "pw"}},
      {"password with NUL", Verb::kCheckAdmin, {"alice", nul}},
      {"save without content", Verb::kSaveConfig, {"alice", "pw"}},
      {"save with NUL in the content",
       Verb::kSaveConfig,
       {"alice", "pw", "{\"a\":\"" + nul + "\"}"}},
      {"save with a long password", Verb::kSaveConfig, {"alice", std::string(513, 'p'), "{}"}},
      {"install without its descriptor", Verb::kInstallUpdate, {"c2ln"}},
      {"install with two descriptors", Verb::kInstallUpdate, {"c2ln"}, 2},
      {"install without signature field", Verb::kInstallUpdate, {}, 1},
      {"signature over 4096 bytes", Verb::kInstallUpdate, {std::string(4097, 's')}, 1},
      {"signature with NUL", Verb::kInstallUpdate, {nul}, 1},
      {"logs: unknown operation", Verb::kClientLogs, {"read", "web", "a.log"}},
      {"logs: unknown directory", Verb::kClientLogs, {"open", "home", "a.log"}},
      {"logs: list out of the directory", Verb::kClientLogs, {"list", "web", "../conslogs"}},
      {"logs: open without a name", Verb::kClientLogs, {"open", "web", ""}},
      {"logs: a path", Verb::kClientLogs, {"open", "web", "../../etc/shadow"}},
      {"logs: an empty step", Verb::kClientLogs, {"delete", "web", "a//b"}},
      {"logs: absolute", Verb::kClientLogs, {"open", "web", "/etc/shadow"}},
      {"logs: a trailing slash", Verb::kClientLogs, {"list", "web", "sub/"}},
      {"logs: up from inside", Verb::kClientLogs, {"open", "web", "sub/../../x.log"}},
      {"logs: 65 steps down", Verb::kClientLogs, {"list", "web", deepest + "/d"}},
      {"logs: dot", Verb::kClientLogs, {"delete", "web", "."}},
      {"logs: dot dot", Verb::kClientLogs, {"open", "console", ".."}},
      {"logs: name over 255 bytes", Verb::kClientLogs, {"open", "web", std::string(256, 'n')}},
      {"logs: name with NUL", Verb::kClientLogs, {"open", "web", nul}},
      {"logs: two fields", Verb::kClientLogs, {"list", "web"}},
      {"logs with a descriptor", Verb::kClientLogs, {"list", "web", ""}, 1},
      {"verb 0", static_cast<Verb>(0), {}},
      {"verb 9", static_cast<Verb>(9), {}},
      {"a reply's verb", static_cast<Verb>(0x85), {"0", ""}},
      {"verb 255", static_cast<Verb>(255), {}},
  };
  for (const Case& c : cases) {
    util::StatusOr<monitor::Request> r = monitor::DecodeRequest(record(c.verb, c.fields), c.fds);
    // Not an ASSERT, so one wrongly accepted row does not hide the rows after it.
    EXPECT_FALSE(r.ok()) << c.what;
    if (!r.ok()) {
      // The code matters as much as the refusal: kInvalid marks the request itself as bad.
      EXPECT_EQ(r.status().code(), util::Code::kInvalid) << c.what;
    }
  }
}

TEST(DecodeRequestTest, RefusesRecordsThatDoNotDecode) {
  // The one test here that damages the framing itself: no bytes, bytes that are no record, one
  // byte short and one byte too many.
  std::string good = record(Verb::kCheckAdmin, {"alice", "pw"});
  // The elements are all spelled as std::string because the braces must have a single element type
  // for the loop to compile.
  for (const std::string& bytes :
       {std::string(), std::string("garbage"), good.substr(0, good.size() - 1), good + "x"}) {
    // PrintToString keeps unprintable bytes readable in the failure message.
    EXPECT_FALSE(monitor::DecodeRequest(bytes, 0).ok()) << ::testing::PrintToString(bytes);
  }
}

}  // namespace
