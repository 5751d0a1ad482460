// The service layer in-process: the unit text for awkward executable paths, the control word
// rules and the run loop.
#include "main/service.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "main/start_svc.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/testing.h"

namespace main_pkg {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Baseline that the tests copy and then change in one field, so a failure points to that field.
// Name and DisplayName differ only in the first letter's case, which lets an expected text show
// which of the two was used.
ServiceConfig record() {
  ServiceConfig c;
  c.Name = "oriqsteward";
  c.DisplayName = "Oriqsteward";
  c.Description = "Oriqsteward";
  c.Dependencies = {"After=network.target"};
  return c;
}

// The executable's path, and the installation root above it among the writable paths, must reach
// systemd as that one path: no split into arguments or paths, no specifier or variable expansion,
// no extra settings.
TEST(RenderUnitTest, ExecutablePathsStayOnePath) {
  if (testsupport::RunCapture({"systemd-analyze", "--version"}).status != 0) {
    GTEST_SKIP() << "systemd-analyze not available";
  }
  const std::vector<std::string> names = {
      "plain", "with space", "per%cent%n", "dollar$HOME", "semi;colon", "-dash", "会议 客户端",
  };
  // One verify run for all of them: each start of systemd-analyze costs a few hundred ms.
  TempDir dir;
  std::vector<std::string> argv = {"systemd-analyze", "verify"};
  for (size_t i = 0; i < names.size(); ++i) {
    std::string root = dir / (std::to_string(i) + names[i]);
    testsupport::MakeDirs(root + "/bin");
    std::string exe = root + "/bin/" + names[i];
    std::filesystem::copy_file("/bin/true", exe);
    ::chmod(exe.c_str(), 0755);
    std::string unit;
    ASSERT_TRUE(RenderUnit(record(), exe, &unit).ok()) << names[i];
    std::string unit_path = dir / ("probe" + std::to_string(i) + ".service");
    WriteFile(unit_path, unit);
    argv.push_back(unit_path);
  }
  auto [status, out] = testsupport::RunCapture(argv);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");
}

// systemd refuses these as executable names; writing them would leave a unit that never starts.
TEST(RenderUnitTest, PathsSystemdRefusesAreRejected) {
  for (const char* exe : {"/opt/quote\"d", "/opt/single'q", "/opt/back\\slash", "/opt/new\nline",
                          "/opt/tab\there", "relative/agent", ""}) {
    // A recognisable starting value shows whether a refused path leaves the caller's string alone,
    // with no partial text written before the check.
    std::string unit = "untouched";
    util::Status st = RenderUnit(record(), exe, &unit);
    EXPECT_FALSE(st.ok()) << exe;
    // The message has to stay on one line even for the path that itself contains a newline.
    EXPECT_EQ(st.message().find('\n'), std::string::npos) << st.message();
    EXPECT_EQ(unit, "untouched");
  }
}

TEST(RenderUnitTest, ControlCharactersCannotAddSettings) {
  ServiceConfig c = record();
  // Copied raw, the newline would end the Description line and turn the rest into a setting of its
  // own. Rendering is expected to succeed here, not to refuse the text.
  c.Description = "Oriq\nExecStartPre=/bin/evil";
  std::string unit;
  ASSERT_TRUE(RenderUnit(c, "/opt/o/bin/oriqsteward", &unit).ok());
  // The leading newline matters: the words may remain inside the description, but must not begin a
  // line.
  EXPECT_EQ(unit.find("\nExecStartPre"), std::string::npos) << unit;
}

// The whole [Service] section: the restart policy, the umask and descriptor limit, and only the
// hardening under which sudo, the meeting client and the video player keep working.
TEST(RenderUnitTest, ServiceSectionCarriesOnlyHardeningThatKeepsEveryFeature) {
  std::string unit;
  ASSERT_TRUE(RenderUnit(record(), "/opt/oriqsteward/bin/oriqsteward", &unit).ok());
  size_t from = unit.find("[Service]\n");
  size_t to = unit.find("\n[Install]");
  ASSERT_NE(from, std::string::npos) << unit;
  EXPECT_EQ(unit.substr(from, to - from),
            "[Service]\n"
            "ExecStart=/opt/oriqsteward/bin/oriqsteward\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "UMask=0022\n"
            "LimitNOFILE=65536\n"
            "ProtectKernelModules=yes\n"
            "ProtectKernelTunables=yes\n"
            "ProtectControlGroups=yes\n"
            "LockPersonality=yes\n"
            "RestrictSUIDSGID=yes\n"
            "ProtectSystem=full\n"
            "ReadWritePaths=-/usr/lib/oriqwebclient-meeting -/opt/oriqsteward\n"
            "PrivateMounts=yes\n"
            "ProtectClock=yes\n"
            "ProtectKernelLogs=yes\n"
            "DevicePolicy=closed\n"
            "SystemCallArchitectures=native\n"
            "SystemCallFilter=~@cpu-emulation @obsolete @raw-io @reboot @swap\n"
            "SystemCallErrorNumber=EPERM\n"
            "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
            "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER "
            "CAP_KILL CAP_SETGID CAP_SETUID CAP_SETPCAP CAP_SYS_PTRACE CAP_AUDIT_WRITE "
            "CAP_SYS_RESOURCE CAP_SYS_ADMIN CAP_SYS_CHROOT\n");
}

TEST(ServiceRecordTest, DependencyLineOnlyOnLinux) {
  // ServiceRecord takes its name from this global: Name repeats it as is, while DisplayName and
  // Description start with a capital.
  svcName = "oriqsteward";
  testsupport::ScopedOverride osName(util::SetOsNameForTesting, std::nullopt);
  for (const char* os : {"linux", "windows", "freebsd"}) {
    SCOPED_TRACE(os);
    osName.Set(os);
    ServiceConfig c = ServiceRecord();
    EXPECT_EQ(c.Name, "oriqsteward");
    EXPECT_EQ(c.DisplayName, "Oriqsteward");
    EXPECT_EQ(c.Description, "Oriqsteward");
    // os is a char pointer, so it is wrapped in a string to compare the text and not the
    // addresses.
    EXPECT_EQ(c.Dependencies, std::string(os) == "linux"
                                  ? std::vector<std::string>{"After=network.target"}
                                  : std::vector<std::string>{});
  }
}

TEST(NewServiceTest, RefusesNamesThatAreNotPlainUnitNames) {
  // Covers the empty name, path separators, a leading dash that a command could read as an option,
  // a blank, and a leading dot.
  for (const char* name : {"", "../../etc/passwd", "a/b", "-x", "a b", ".hidden"}) {
    SCOPED_TRACE(name);
    ServiceConfig c = record();
    c.Name = name;
    std::unique_ptr<Service> svc;
    EXPECT_FALSE(NewService({}, c, &svc).ok());
    EXPECT_EQ(svc, nullptr);
  }
}

// Control words are case-sensitive: "Uninstall" is unknown here, although "uninstall" is accepted
// as a word in the next test. The word is echoed unchanged, so an empty one leaves two blanks
// after "to".
TEST(ServiceControlTest, UnknownWordsFailWithTheDisplayText) {
  struct Case {
    std::string display, word, want;
  } cases[] = {
      {"Oriqsteward", "Uninstall", "Failed to Uninstall Oriqsteward: Unknown action Uninstall"},
      {"Oriqsteward", "status", "Failed to status Oriqsteward: Unknown action status"},
      {"", "", "Failed to  oriqsteward: Unknown action "},  // no display name: the name
  };
  for (const auto& c : cases) {
    ServiceConfig cfg = record();
    cfg.DisplayName = c.display;
    std::unique_ptr<Service> svc;
    ASSERT_TRUE(NewService({}, cfg, &svc).ok());
    util::Status st = Control(*svc, c.word);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.want);
  }
}

TEST(ServiceControlTest, UninstallOfAMissingUnitTouchesNothing) {
  TempDir units;
  // Lives outside the block below so that its recorded calls can still be read once the overrides
  // have ended.
  testsupport::StandIns stand_ins;
  stand_ins.Add("systemctl");
  util::Status st;
  {
    testsupport::ScopedEnv path("PATH", stand_ins.Path());
    testsupport::ScopedOverride unitDir(util::SetUnitDirectoryForTesting, units.path());
    std::unique_ptr<Service> svc;
    ASSERT_TRUE(NewService({}, record(), &svc).ok());
    st = Control(*svc, "uninstall");
  }
  ASSERT_FALSE(st.ok());
  // rfind with position 0 matches only at the start, which makes this a prefix check and leaves
  // the reason after the colon open.
  EXPECT_EQ(st.message().rfind("Failed to uninstall Oriqsteward: ", 0), 0u) << st.message();
  EXPECT_TRUE(stand_ins.Calls("systemctl").empty());
}

// Run changes the calling thread's signal mask, so the fixture saves the mask before each test and
// puts it back afterwards.
class RunTest : public ::testing::Test {
 protected:
  // With a null new set the call changes nothing and only reads the current mask.
  RunTest() { pthread_sigmask(SIG_SETMASK, nullptr, &saved_); }
  ~RunTest() override {
    // Nothing may stay pending once the old mask is back.
    sigset_t pending;
    // Has to come before the mask is restored: a SIGTERM or SIGINT still pending would be
    // delivered on unblocking and could end the whole test process.
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGTERM));
    EXPECT_FALSE(sigismember(&pending, SIGINT));
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  sigset_t saved_;
};

TEST_F(RunTest, StartThenWaitForTheSignalThenStop) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::vector<std::string> calls;
    ServiceCallbacks cb;
    // The signal is sent from inside Start, before Run begins to wait. Being blocked, it stays
    // pending until sigwait takes it, so the test needs no second thread or delay. If Run blocked
    // signals only after Start, the default action would kill the process here.
    cb.Start = [&](Service& s) {
      calls.push_back("start " + s.String());
      // Directed at this thread, which Run has blocked the signal in: it waits in sigwait.
      pthread_kill(pthread_self(), sig);
      return util::Status::OK();
    };
    cb.Stop = [&](Service& s) {
      calls.push_back("stop " + s.String());
      return util::Status::OK();
    };
    std::unique_ptr<Service> svc;
    ASSERT_TRUE(NewService(cb, record(), &svc).ok());
    EXPECT_TRUE(svc->Run().ok());
    EXPECT_EQ(calls, (std::vector<std::string>{"start Oriqsteward", "stop Oriqsteward"}));
  }
}

// No signal is sent in this test, so a Run that went on to wait after the failed Start would hang
// instead of returning.
TEST_F(RunTest, FailedStartEndsTheRunWithoutStop) {
  bool stopped = false;
  ServiceCallbacks cb;
  cb.Start = [](Service&) { return util::Status::Error("no"); };
  cb.Stop = [&](Service&) {
    stopped = true;
    return util::Status::OK();
  };
  std::unique_ptr<Service> svc;
  ASSERT_TRUE(NewService(cb, record(), &svc).ok());
  util::Status st = svc->Run();
  EXPECT_EQ(st.message(), "no");
  EXPECT_FALSE(stopped);
}

}  // namespace
}  // namespace main_pkg
