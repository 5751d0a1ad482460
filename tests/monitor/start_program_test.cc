// The monitor's start of a program for a connection's owner, driven as a compromised worker
// would drive it: typed requests straight into the handlers, for real loopback connections. The
// worker is this process; clients marked as another program's stand for other programs' sockets,
// and a "sleep" that inherits a connection's server end stands for a process that is not the
// worker. Programs are recording stand-ins: the client and its player under the client path
// prefix, pactl and systemd-run first on PATH.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "monitor/client_user.h"
#include "monitor/handlers.h"
#include "support/capture.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/fd.h"
#include "util/meeting_client_paths.h"
#include "util/testing.h"

extern char** environ;

namespace monitor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
namespace mc = util::meeting_client;

// The tests find refusals by this text and compare the number of matching lines before and after a
// request, so a change to the logged wording must be made here too.
constexpr const char* kRefusal = "监控进程拒绝启动";
// The owner test expects this address to reach the client byte for byte, as its first argument,
// ahead of "true", "false" and an empty one.
const char* kPage = "http://p/pages/x.html?userguid=U1&password=pw&roomid=R1&platform=P";

// The pair is seen from the accepted end: the peer (the client's side) comes first, the listener's
// side second, with ports in host byte order.
AddressPair endsOf(int served) {
  sockaddr_in peer{}, local{};
  socklen_t len = sizeof peer;
  ::getpeername(served, reinterpret_cast<sockaddr*>(&peer), &len);
  // getpeername wrote the address size it used into len, so the full buffer size is set again
  // before the next call.
  len = sizeof local;
  ::getsockname(served, reinterpret_cast<sockaddr*>(&local), &len);
  char p[INET_ADDRSTRLEN] = {}, l[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, p, sizeof p);
  ::inet_ntop(AF_INET, &local.sin_addr, l, sizeof l);
  return {p, ntohs(peer.sin_port), l, ntohs(local.sin_port)};
}

// Looks the program up on PATH and returns its pid, or -1 when it could not be started. args must
// not be empty, since its first element is the program, and the caller has to reap the child.
pid_t spawn(const std::vector<std::string>& args, posix_spawn_file_actions_t* actions = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// A process that is not the worker: a sleep that holds what it was handed as descriptor 3.
class Holder {
 public:
  // The sockets here are close-on-exec, so only the copy made as descriptor 3 survives into the
  // sleep. The caller keeps its own descriptor and must close it if the sleep is to be the sole
  // holder.
  explicit Holder(int fd) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, fd, 3);
    // posix_spawn returns once the child has run exec: from then on it holds the socket.
    pid_ = spawn({"sleep", "60"}, &actions);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  // A failed spawn leaves -1, and kill(-1, ...) would signal every process this user may reach,
  // hence the early return. Waiting after the kill reaps the sleep, so by then its copy of the
  // socket is closed.
  ~Holder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// One loopback connection to a listener of this process.
struct Connection {
  // Tests that hand the server end to another process empty served, and for a curl client the
  // client member stays empty, as that socket lives in the curl.
  util::UniqueFd listener, client, served;
  AddressPair pair;
};

// Binds to port 0, so the kernel picks a free port, which getsockname reads back into *port. On
// failure the result is empty and *port is left as it was.
util::UniqueFd listenLoopback(int* port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd.get(), 4) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return util::UniqueFd();
  }
  *port = ntohs(a.sin_port);
  return fd;
}

util::UniqueFd acceptOne(int listener) {
  // The wait is bounded at 10 seconds, so a client that never connects yields an empty descriptor
  // instead of hanging the test.
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return util::UniqueFd();
  return util::UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// A client of this process; marked as another program's unless it is to be the worker's own
// outbound call.
Connection connectHere(bool anotherProgram) {
  Connection c;
  int port = 0;
  c.listener = listenLoopback(&port);
  c.client = util::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The connection completes against the listen backlog, so one thread can connect first and
  // accept afterwards.
  EXPECT_EQ(::connect(c.client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Both ends belong to this process, so without the mark the client would count as the worker's
  // own outbound call.
  if (anotherProgram) util::TreatAsAnotherProgramsSocketForTesting(c.client.get());
  c.served = acceptOne(c.listener.get());
  c.pair = endsOf(c.served.get());
  return c;
}

class StartProgramTest : public ::testing::Test {
 protected:
  StartProgramTest() {
    // Another user's programs must reach the stand-ins and leave their records.
    for (const std::string& dir : {prefix_.path(), standIns_.dir()}) ::chmod(dir.c_str(), 0755);
    for (const std::string& program : {Client(), Player(), Pactl()}) WriteStandIn(program);
    path_.Set(standIns_.Path());
  }

  static std::string Client() { return mc::ClientProgramFor(false); }
  static std::string Player() { return mc::VideoPlayerFor(false); }
  std::string Pactl() const { return standIns_.dir() + "/pactl"; }

  // A stand-in that appends "uid=<uid>" and its arguments, each in brackets, to <path>.calls.
  static void WriteStandIn(const std::string& path) {
    testsupport::MakeDirs(path.substr(0, path.find_last_of('/')));
    testsupport::WriteFile(path,
                           "#!/bin/sh\nline=\"uid=$(id -u)\"\nfor a in \"$@\"; do "
                           "line=\"$line[$a]\"; done\nprintf '%s\\n' \"$line\" >> \"$0.calls\"\n",
                           0755);
    // The record is made ahead of time and writable by all, because uid 65534 could not create a
    // file in a directory with mode 0755. The chmod that follows gives the mode whatever the umask
    // is.
    testsupport::WriteFile(path + ".calls", "", 0666);
    ::chmod((path + ".calls").c_str(), 0666);
  }
  // One line for each start, for example "uid=0[set-sink-mute][@DEFAULT_SINK@][0]" and a newline;
  // empty when the program has not run.
  static std::string Calls(const std::string& program) {
    return testsupport::ReadFile(program + ".calls");
  }
  // A started program writes its record in its own time, after the handler has replied. If nothing
  // turns up, the empty text fails the caller's comparison.
  static std::string WaitCalls(const std::string& program) {
    testsupport::WaitFor([&] { return !Calls(program).empty(); });
    return Calls(program);
  }
  void ExpectNothingStarted() {
    for (const std::string& program : {Client(), Player(), Pactl()}) {
      EXPECT_EQ(Calls(program), "") << program;
    }
    EXPECT_THAT(standIns_.Calls("systemd-run"), IsEmpty());
  }

  // Must stay ahead of prefixSeam_, which takes this path when it is initialised.
  testsupport::TempDir prefix_;
  testsupport::ScopedOverride<std::optional<std::string>> prefixSeam_{
      util::SetClientPathPrefixForTesting, prefix_.path()};
  testsupport::ScopedOverride<std::optional<std::string>> os_{util::SetOsNameForTesting,
                                                              std::nullopt};
  // Programs start directly unless a test switches this on; the owner test runs both ways.
  testsupport::ScopedOverride<std::optional<bool>> systemd_{util::SetSystemdRunningForTesting,
                                                            false};
  testsupport::StandIns standIns_;
  testsupport::ScopedEnv path_{"PATH"};
  testsupport::LogCapture log_;
  // This process plays the worker, with its own pid and ids. Tests that need another identity
  // change a copy.
  WorkerIdentity worker_{::getpid(), ::getuid(), ::getgid(), false};
};

// Every way a worker can name a connection that is not a requester's own, each with a request
// that would otherwise start something: refused, logged once, nothing started.
TEST_F(StartProgramTest, ConnectionsNotARequestersOwnAreRefused) {
  enum Setup { kMadeUp, kNotLoopback, kWorkersOwn, kServedElsewhere, kMonitorsOwn, kWorkersUser };
  struct Case {
    const char* name;
    Setup setup;
    util::Code code;
  } cases[] = {
      {"a made-up address pair", kMadeUp, util::Code::kNotFound},
      {"a peer that is not loopback", kNotLoopback, util::Code::kNotFound},
      {"the worker's own outbound call", kWorkersOwn, util::Code::kRefused},
      {"a connection another process serves", kServedElsewhere, util::Code::kRefused},
      {"a client socket the monitor holds", kMonitorsOwn, util::Code::kRefused},
      {"a client of the worker's own user", kWorkersUser, util::Code::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, as two of the setups change the pid or the separated flag, and that must not carry
    // over to the next case.
    WorkerIdentity worker = worker_;
    Connection conn = connectHere(c.setup != kWorkersOwn && c.setup != kMonitorsOwn);
    AddressPair pair = conn.pair;
    // Lives to the end of the iteration, so the sleep still holds the socket while the requests
    // and the owner query run.
    std::optional<Holder> elsewhere;
    switch (c.setup) {
      case kMadeUp:
        pair.peerPort = pair.localPort;  // a connection of the listener to itself: none
        break;
      case kNotLoopback:
        // Only the address text is altered; the real connection stays open, so the refusal comes
        // from the pair named in the request.
        pair.peerIp = "198.18.0.7";
        break;
      case kWorkersUser:
        // The client socket has this process's uid, which is also the worker's. The same kind of
        // connection is accepted while separated is false, as the root cases of the owner test
        // show.
        worker.separated = true;
        break;
      case kServedElsewhere:
      case kMonitorsOwn:
        // The sleep takes its copy before this process lets go of its own below. The other way
        // round the connection would close and there would be no server end left to hand over.
        elsewhere.emplace(conn.served.get());
        ASSERT_GT(elsewhere->pid(), 0);
        conn.served = util::UniqueFd();
        // As seen from a worker of its own (the sleep), this process is the monitor.
        if (c.setup == kMonitorsOwn) worker.pid = elsewhere->pid();
        break;
      case kWorkersOwn:
        break;
    }
    for (ProgramKind kind :
         {ProgramKind::kMeetingClient, ProgramKind::kVideoPlayer, ProgramKind::kAudioSettings}) {
      // These are arguments the handler accepts for each kind, so a refusal can only be due to the
      // connection.
      std::vector<std::string> args =
          kind == ProgramKind::kMeetingClient ? mc::ClientArguments(kPage)
          : kind == ProgramKind::kAudioSettings
              ? std::vector<std::string>{"set-sink-mute", "@DEFAULT_SINK@", "0"}
              : std::vector<std::string>{"-platform", "xcb"};
      // The log gathers lines over all cases, so each request is measured against the count just
      // before it.
      size_t before = log_.Grep(kRefusal).size();
      Reply reply;
      HandleStartProgram(worker, {kind, pair, args}, &reply);
      EXPECT_EQ(reply.code, c.code) << reply.message;
      EXPECT_THAT(reply.fields, IsEmpty());
      EXPECT_THAT(log_.Grep(kRefusal), SizeIs(before + 1));
    }
    // The owner query answers no more for such a connection, except the worker's own and the
    // monitor's, which it names as such.
    Reply owner;
    HandlePeerOwner(worker, {pair}, &owner);
    // The three fields are the uid, a tag for the worker's or monitor's own socket, and the user
    // name. A client of the worker's own user gets an empty tag: its owner is told even though a
    // start for it is refused.
    if (c.setup == kWorkersOwn || c.setup == kMonitorsOwn || c.setup == kWorkersUser) {
      EXPECT_EQ(owner.code, util::Code::kOk) << owner.message;
      ASSERT_THAT(owner.fields, SizeIs(3));
      EXPECT_EQ(owner.fields[0], std::to_string(::geteuid()));
      EXPECT_EQ(owner.fields[1], c.setup == kWorkersOwn    ? "worker"
                                 : c.setup == kMonitorsOwn ? "monitor"
                                                           : "");
    } else {
      EXPECT_EQ(owner.code, c.code) << owner.message;
    }
  }
  ExpectNothingStarted();
}

TEST_F(StartProgramTest, ArgumentsOtherThanTheFixedOnesAreRefused) {
  // One good connection serves all cases, so each refusal is down to the arguments alone.
  Connection conn = connectHere(true);
  const std::string page = kPage;
  // The client takes exactly page, "true", "false" and an empty string, and the cases break that
  // by value or by count. The player has no case here, because the owner test shows it accepting
  // "--any option".
  struct Case {
    ProgramKind kind;
    std::vector<std::string> args;
  } cases[] = {
      {ProgramKind::kMeetingClient, {"--renderer-cmd-prefix=sh -c id", "true", "false", ""}},
      {ProgramKind::kMeetingClient, {"file:///etc/shadow", "true", "false", ""}},
      {ProgramKind::kMeetingClient, {page, "true", "false"}},
      {ProgramKind::kMeetingClient, {page, "true", "false", "", "--no-sandbox"}},
      {ProgramKind::kMeetingClient, {page, "true", "false", "x"}},
      {ProgramKind::kMeetingClient, {}},
      {ProgramKind::kAudioSettings, {"set-sink-volume", "@DEFAULT_SINK@", "150%"}},
      {ProgramKind::kAudioSettings, {"load-module", "module-native-protocol-tcp"}},
      {ProgramKind::kAudioSettings, {"set-sink-mute", "@DEFAULT_SINK@"}},
      {ProgramKind::kAudioSettings, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    size_t before = log_.Grep(kRefusal).size();
    Reply reply;
    HandleStartProgram(worker_, {c.kind, conn.pair, c.args}, &reply);
    EXPECT_EQ(reply.code, util::Code::kRefused);
    EXPECT_THAT(log_.Grep(kRefusal), SizeIs(before + 1));
  }
  ExpectNothingStarted();
}

// Written raw, the newline in the peer address would put "[ERROR] forged" on a line of its own.
// One line holding both the refusal text and "forged" shows that it did not split, with the
// newline as \x0a and the escape character as \x1b.
TEST_F(StartProgramTest, ARefusalLineShowsTheWorkersValuesEscaped) {
  Reply reply;
  HandleStartProgram(
      worker_, {ProgramKind::kVideoPlayer, {"127.0.0.1\n[ERROR] forged", 1, "::1\x1b", 2}, {}},
      &reply);
  EXPECT_EQ(reply.code, util::Code::kNotFound);
  std::vector<std::string> lines = log_.Grep("forged");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(kRefusal));
  EXPECT_THAT(lines[0], HasSubstr("127.0.0.1\\x0a[ERROR] forged:1 -> ::1\\x1b:2"));
}

// As root the requester may be another user; these cases need the accounts and setpriv.
class StartProgramAsOwnerTest : public StartProgramTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start programs as another user";
  }

  // A connection from a curl run as uid 65534 with DISPLAY in its environment; the curl waits
  // until the connection's server end closes.
  struct NobodysConnection {
    Connection conn;
    pid_t curl = -1;
  };
  NobodysConnection ConnectAsNobody() {
    NobodysConnection n;
    int port = 0;
    n.conn.listener = listenLoopback(&port);
    // setpriv, env and curl replace one another by exec, so the returned pid is the curl's. env -i
    // drops the test's environment, leaving DISPLAY alone, and -m 20 ends the curl even if its
    // connection is never closed.
    n.curl = spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
                    "-i", "DISPLAY=:42", "/usr/bin/curl", "-s", "-m", "20",
                    "http://127.0.0.1:" + std::to_string(port) + "/"});
    n.conn.served = acceptOne(n.conn.listener.get());
    n.conn.pair = endsOf(n.conn.served.get());
    return n;
  }
  // Closing the server end comes first, since the curl is waiting for an answer and would
  // otherwise hold up waitpid until its time limit. With no curl, as for root's connection, only
  // the socket is closed.
  static void End(NobodysConnection& n) {
    n.conn.served = util::UniqueFd();
    if (n.curl > 0) ::waitpid(n.curl, nullptr, 0);
  }
};

TEST_F(StartProgramAsOwnerTest, EachKindStartsAsTheOwnerWithItsArguments) {
  struct Case {
    ProgramKind kind;
    std::vector<std::string> args;
    std::string program, recorded;
  } cases[] = {
      {ProgramKind::kMeetingClient, mc::ClientArguments(kPage), Client(),
       std::string("[") + kPage + "][true][false][]"},
      {ProgramKind::kVideoPlayer,
       {"-platform", "xcb", "--any option"},
       Player(),
       "[-platform][xcb][--any option]"},
      {ProgramKind::kAudioSettings,
       {"set-sink-mute", "@DEFAULT_SINK@", "0"},
       Pactl(),
       "[set-sink-mute][@DEFAULT_SINK@][0]"},
      {ProgramKind::kAudioSettings,
       {"set-sink-volume", "@DEFAULT_SINK@", "80%"},
       Pactl(),
       "[set-sink-volume][@DEFAULT_SINK@][80%]"},
  };
  // Four argument sets, each with and without systemd and for both users, make sixteen starts.
  for (bool systemd : {false, true}) {
    systemd_.Set(systemd);
    for (bool nobody : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded + (nobody ? " for 65534" : " for root") +
                     (systemd ? ", systemd" : ""));
        // Two cases share pactl, so its record is emptied each round. It is rewritten rather than
        // removed, so that uid 65534 can still append to it.
        testsupport::WriteFile(c.program + ".calls", "", 0666);
        ::unlink((standIns_.dir() + "/systemd-run.calls").c_str());
        // A marker no real start would leave: if it is still there afterwards, the start
        // remembered nobody.
        RememberClientUser("before", 4242);
        NobodysConnection n;
        if (nobody) {
          n = ConnectAsNobody();
        } else {
          n.conn = connectHere(true);
        }
        Reply reply;
        HandleStartProgram(worker_, {c.kind, n.conn.pair, c.args}, &reply);
        Reply owner;
        HandlePeerOwner(worker_, {n.conn.pair}, &owner);
        // Both handlers need the connection open, so it ends only after them, yet before the first
        // ASSERT, whose early return would leave the curl unreaped.
        End(n);
        ASSERT_EQ(reply.code, util::Code::kOk) << reply.message;
        EXPECT_THAT(reply.fields, ElementsAre(nobody ? "nobody" : ""));
        EXPECT_EQ(WaitCalls(c.program), (nobody ? "uid=65534" : "uid=0") + c.recorded + "\n");
        EXPECT_EQ(owner.code, util::Code::kOk) << owner.message;
        EXPECT_THAT(owner.fields,
                    nobody ? ElementsAre("65534", "", "nobody") : ElementsAre("0", "", ""));

        // Only the client's start is remembered, root's with no name, as clientuser.txt has it.
        std::optional<ClientUser> last = LastClientUser();
        ASSERT_TRUE(last);
        bool client = c.kind == ProgramKind::kMeetingClient;
        EXPECT_EQ(last->name, client ? (nobody ? "nobody" : "") : "before");
        EXPECT_EQ(last->uid, client ? (nobody ? 65534u : 0u) : 4242u);

        std::vector<std::string> scoped = standIns_.Calls("systemd-run");
        // pactl is started directly even under systemd; only the client and the player get a
        // scope.
        if (!systemd || c.kind == ProgramKind::kAudioSettings) {
          EXPECT_THAT(scoped, IsEmpty());
          continue;
        }
        ASSERT_THAT(scoped, SizeIs(1));
        EXPECT_THAT(scoped[0], HasSubstr(std::string("[--description=") +
                                         (client ? mc::kClientScope : mc::kPlayerScope) + "]"));
        // The ids are passed to systemd-run only when the user changes; a start for root names
        // none.
        if (nobody) {
          EXPECT_THAT(scoped[0], HasSubstr("[--uid=65534][--gid=65534]"));
        } else {
          EXPECT_THAT(scoped[0], Not(HasSubstr("--uid")));
        }
      }
    }
  }
}

TEST_F(StartProgramAsOwnerTest, AnotherUsersConnectionTheWorkerDoesNotServeIsRefused) {
  NobodysConnection n = ConnectAsNobody();
  std::optional<Holder> elsewhere(n.conn.served.get());
  ASSERT_GT(elsewhere->pid(), 0);
  n.conn.served = util::UniqueFd();
  Reply reply;
  HandleStartProgram(
      worker_, {ProgramKind::kMeetingClient, n.conn.pair, mc::ClientArguments(kPage)}, &reply);
  Reply owner;
  HandlePeerOwner(worker_, {n.conn.pair}, &owner);
  // The sleep goes first: while it holds the server end, closing ours would not reach the curl,
  // and End would wait for the curl's time limit.
  elsewhere.reset();
  End(n);
  EXPECT_EQ(reply.code, util::Code::kRefused);
  EXPECT_EQ(owner.code, util::Code::kRefused);
  // Two requests were refused but only the start is logged with this text; the owner query adds no
  // such line.
  EXPECT_THAT(log_.Grep(kRefusal), SizeIs(1));
  ExpectNothingStarted();
}

}  // namespace
}  // namespace monitor
