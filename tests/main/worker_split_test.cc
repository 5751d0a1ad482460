// The service run as two processes, seen from outside: the root monitor the test starts and the
// worker it keeps running as the system user, read from /proc; what that user may write in the
// installation root; a worker killed once and again; the stop signal. Needs root and the
// `oriqsteward` user (scripts/setup.sh makes it).
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/support.h"

namespace {

using testsupport::Agent;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;

constexpr double kTimerScale = 0.05;

// The value after "name:" in /proc/<pid>/status, blanks squeezed; "" when absent.
std::string statusField(pid_t pid, const std::string& name) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream words(line.substr(name.size() + 1));
    std::string w, out;
    while (words >> w) out += (out.empty() ? "" : " ") + w;
    return out;
  }
  return "";
}

bool alive(pid_t pid) {
  std::string state = statusField(pid, "State");
  return !state.empty() && state.rfind("Z", 0) != 0;
}

// Socket inodes among the process's descriptors.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code lec;
    std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// Inodes of the inet sockets in the process's network namespace, and of those listening.
void inetInodes(pid_t pid, std::set<std::string>* all, std::set<std::string>* listening) {
  for (const char* table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6"}) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> cols;
      std::string c;
      while (f >> c) cols.push_back(c);
      if (cols.size() < 10) continue;
      all->insert(cols[9]);
      if (std::string(table).rfind("tcp", 0) == 0 && cols[3] == "0A") listening->insert(cols[9]);
    }
  }
}

class WorkerSplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the monitor drops its worker only as root";
    struct passwd* pw = ::getpwnam("oriqsteward");
    if (pw == nullptr) GTEST_SKIP() << "no oriqsteward user (scripts/setup.sh makes it)";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // An installation root as the package lays it out: root's, open to look into.
    ::chmod(root_.path().c_str(), 0755);
    testsupport::MakeDirs(root_ / "bin");
    testsupport::MakeDirs(root_ / "web/html");
    serverPort_ = testsupport::FreePort();
    WriteFile(root_ / "config.json",
              "{\"serverport\":" + std::to_string(serverPort_) +
                  ",\"yqport\":" + std::to_string(testsupport::FreePort()) +
                  ",\"webport\":" + std::to_string(testsupport::FreePort()) + ",\"checkport\":" +
                  std::to_string(testsupport::FreePort()) + ",\"registerurl\":\"\"}",
              0644);
    auto env = testsupport::SandboxedAgentEnv(root_.path(), standIns_);
    env["ORIQSTEWARD_TEST_TIMER_SCALE"] = std::to_string(kTimerScale);
    agent_ = std::make_unique<Agent>(std::vector<std::string>{}, env);
    ASSERT_TRUE(agent_->WaitStderr("INFO - Oriqsteward Start\n")) << agent_->Stderr();
    ASSERT_TRUE(answersTest()) << agent_->Stderr();
  }

  // The running worker, waited for (a restart may be under way); -1 when none comes.
  pid_t worker(pid_t notThis = -1) const {
    pid_t found = -1;
    WaitFor([&] {
      found = testsupport::AgentWorker(agent_->pid());
      return found > 0 && found != notThis;
    });
    return found;
  }

  bool answersTest() const {
    return WaitFor(
        [&] {
          testsupport::HttpClient cli(serverPort_);
          auto res = cli.Get("/test");
          return res && res->status == 200;
        },
        std::chrono::seconds(20));
  }

  // The monitor's lines for ended workers, in order: the nominal waits they announce.
  std::vector<std::string> announcedWaits() const {
    static const std::regex line(
        R"(ERROR - 工作进程已退出（进程号 \d+，被信号 SIGKILL 终止），([0-9.]+) 秒后重新启动\n)");
    std::vector<std::string> out;
    std::string err = agent_->Stderr();
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) {
      out.push_back((*it)[1]);
    }
    return out;
  }

  // Kills the running worker and waits for the monitor to tell it and start the next one.
  pid_t killWorker() {
    pid_t w = worker();
    EXPECT_GT(w, 0);
    size_t told = announcedWaits().size();
    ::kill(w, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return announcedWaits().size() == told + 1; })) << agent_->Stderr();
    return worker(w);
  }

  TempDir root_;
  testsupport::StandIns standIns_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int serverPort_ = 0;
  std::unique_ptr<Agent> agent_;
};

TEST_F(WorkerSplitTest, WorkerRunsAsItsUserWithNoRightsAndTheMonitorHoldsNoNetworkSocket) {
  pid_t w = worker();
  ASSERT_GT(w, 0);
  std::string u = std::to_string(uid_), g = std::to_string(gid_);
  EXPECT_EQ(statusField(w, "Uid"), u + " " + u + " " + u + " " + u);
  EXPECT_EQ(statusField(w, "Gid"), g + " " + g + " " + g + " " + g);
  EXPECT_EQ(statusField(w, "Groups"), g);
  for (const char* caps : {"CapEff", "CapPrm", "CapBnd", "CapAmb", "CapInh"}) {
    EXPECT_EQ(statusField(w, caps), "0000000000000000") << caps;
  }
  EXPECT_EQ(statusField(w, "NoNewPrivs"), "1");
  EXPECT_EQ(statusField(w, "Seccomp"), "2");
  EXPECT_EQ(statusField(agent_->pid(), "Uid"), "0 0 0 0");

  std::set<std::string> inet, listening;
  inetInodes(agent_->pid(), &inet, &listening);
  std::set<std::string> workerSockets = socketInodes(w);
  bool workerListens = false;
  for (const auto& i : workerSockets) workerListens = workerListens || listening.count(i) > 0;
  EXPECT_TRUE(workerListens) << "the worker's listeners are not where this test looks";
  for (const auto& i : socketInodes(agent_->pid())) {
    EXPECT_EQ(inet.count(i), 0u) << "the monitor holds inet socket " << i;
  }
}

TEST_F(WorkerSplitTest, WorkerUserWritesItsOwnFilesOnly) {
  ASSERT_GT(worker(), 0);
  struct Case {
    std::string path;
    int flags;
    bool writable;
  };
  const Case cases[] = {
      {root_ / "new-file", O_WRONLY | O_CREAT | O_EXCL, false},
      {root_ / "bin/new-file", O_WRONLY | O_CREAT | O_EXCL, false},
      {root_ / "web/html/new-file", O_WRONLY | O_CREAT | O_EXCL, false},
      {root_ / "web/new-file", O_WRONLY | O_CREAT | O_EXCL, false},
      {root_ / "config.json", O_WRONLY, false},
      {root_ / "oriqsteward.lock", O_WRONLY, false},
      {root_ / "updateurl.txt", O_WRONLY, true},
      {root_ / "clientuser.txt", O_WRONLY, true},
      {root_ / "update.zip", O_WRONLY | O_TRUNC, true},
      {root_ / "logs/new-file", O_WRONLY | O_CREAT | O_EXCL, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gid_t groups[1] = {gid_};
      if (::syscall(SYS_setgroups, 1, groups) != 0 ||
          ::syscall(SYS_setresgid, gid_, gid_, gid_) != 0 ||
          ::syscall(SYS_setresuid, uid_, uid_, uid_) != 0) {
        ::_exit(2);
      }
      int fd = ::open(c.path.c_str(), c.flags | O_CLOEXEC, 0644);
      ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.writable ? 0 : 1);
  }
  // What root must never run or read from stays root's.
  struct stat st;
  for (const std::string& p : {root_.path(), root_ / "bin", root_ / "web", root_ / "config.json"}) {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
  }
}

// The worker may not add names to the installation root: a log directory taken away is made
// again by the monitor and handed to it, and the worker's next lines reach a daily file there.
TEST_F(WorkerSplitTest, RemovedLogDirectoryIsMadeAgainForTheWorker) {
  ASSERT_GT(worker(), 0);
  const std::string logs = root_ / "logs";
  std::filesystem::remove_all(logs);
  ASSERT_TRUE(WaitFor([&] {
    struct stat st;
    return ::lstat(logs.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid_;
  })) << agent_->Stderr();
  testsupport::HttpClient cli(serverPort_);
  auto res = cli.Get("/test?after=removal");
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_TRUE(WaitFor([&] {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(logs, ec)) all += ReadFile(e.path());
    return all.find("/test?after=removal") != std::string::npos;
  })) << agent_->Stderr();
}

TEST_F(WorkerSplitTest, KilledWorkerIsToldAndReplacedWithGrowingWaitsThatResetAfterAQuietLife) {
  pid_t next = killWorker();
  ASSERT_GT(next, 0);
  EXPECT_TRUE(answersTest()) << agent_->Stderr();
  EXPECT_EQ(announcedWaits(), std::vector<std::string>{"1"});

  // Each next worker dies at once: the waits double up to the longest.
  for (int i = 0; i < 6; ++i) ASSERT_GT(killWorker(), 0) << agent_->Stderr();
  EXPECT_EQ(announcedWaits(), (std::vector<std::string>{"1", "2", "4", "8", "16", "30", "30"}));
  EXPECT_TRUE(answersTest()) << agent_->Stderr();

  // A worker that lived a quiet minute (scaled) starts the waits over.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(60000 * kTimerScale)) +
                              std::chrono::milliseconds(200));
  ASSERT_GT(killWorker(), 0);
  EXPECT_EQ(announcedWaits().back(), "1");
  EXPECT_TRUE(answersTest()) << agent_->Stderr();
  // One line per death, in the daily file too.
  std::string logs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root_ / "logs", ec)) {
    logs += ReadFile(e.path());
  }
  EXPECT_EQ(testsupport::Count(logs, "工作进程已退出"), 8) << logs;
}

TEST_F(WorkerSplitTest, StopSignalEndsBothAndAMonitorKilledTakesTheWorkerAlong) {
  pid_t w = worker();
  ASSERT_GT(w, 0);
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0) << agent_->Stderr();
  EXPECT_FALSE(alive(w));
  EXPECT_NE(agent_->Stderr().find("INFO - Stop Oriqsteward\n"), std::string::npos);

  auto env = testsupport::SandboxedAgentEnv(root_.path(), standIns_);
  Agent second(std::vector<std::string>{}, env);
  ASSERT_TRUE(second.WaitStderr("INFO - Oriqsteward Start\n")) << second.Stderr();
  pid_t w2 = -1;
  ASSERT_TRUE(WaitFor([&] { return (w2 = testsupport::AgentWorker(second.pid())) > 0; }));
  second.Signal(SIGKILL);
  second.Wait();
  EXPECT_TRUE(WaitFor([&] { return !alive(w2); })) << "the worker outlived its monitor";
}

}  // namespace
