// The real agent binary from the command line: control actions against a recording `systemctl`,
// the unit file it installs, and the foreground run ended by SIGINT or SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testsupport::Agent;
using testsupport::ReadFile;
using testsupport::StandIns;
using testsupport::TempDir;
using testsupport::WriteFile;

// What one finished run left behind. The status stays -1 until Run stores the real exit status.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

bool haveSystemdAnalyze() {
  return testsupport::RunCapture({"systemd-analyze", "--version"}).status == 0;
}

// Splits at line feeds and drops them. "a\nb" and "a\nb\n" both give two lines, so back() is the
// last line written and not an empty remainder. Empty text gives no lines at all, and back() is
// then not allowed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // An unterminated last line ends at the end of the text; start then moves past the size and
    // the loop stops.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Regular expression text for the start of a log line: date, time with milliseconds, then source
// file and line number, each group followed by two spaces. Callers put their own anchor in front.
const char kLogHead[] = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}  [\w.]+\.cc:\d+  )";
// Plain text, not a pattern: its asterisks are unescaped, so it is only looked up with find.
// Successful control actions end with it; failed ones and the foreground run must not show it.
const char kExitBanner[] = "<********** 程序退出! **********>";

class AgentCliTest : public ::testing::Test {
 protected:
  AgentCliTest() { standIns_.Add("systemctl"); }

  // An empty os leaves ORIQSTEWARD_TEST_OS out of the map altogether, rather than setting it to an
  // empty value.
  std::map<std::string, std::string> Env(const std::string& os = "") const {
    std::map<std::string, std::string> env = {
        {"PATH", standIns_.Path()},
        {"ORIQSTEWARD_TEST_ROOT", root_.path()},
        {"ORIQSTEWARD_TEST_UNIT_DIR", units_.path()},
        {"ORIQSTEWARD_TEST_LISTEN_HOST", "127.0.0.1"},
        {"ORIQSTEWARD_TEST_CLIENT_PREFIX", root_ / "client"},
        {"XDG_CONFIG_HOME", root_ / "xdg"},
    };
    if (!os.empty()) env["ORIQSTEWARD_TEST_OS"] = os;
    return env;
  }

  // Waits for the agent to exit before collecting its output, so it suits only runs that end by
  // themselves. The foreground test handles its Agent directly because it has to send a signal in
  // between.
  Outcome Run(std::vector<std::string> args, const std::string& os = "") {
    Agent agent(std::move(args), Env(os));
    Outcome o;
    o.status = agent.Wait();
    o.out = agent.Stdout();
    o.err = agent.Stderr();
    return o;
  }

  // Everything the agent wrote to its daily log files.
  std::string LogFiles() const {
    std::string all;
    // With the error code a missing logs directory yields an empty loop and an empty result
    // instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "logs", ec)) {
      all += ReadFile(e.path());
    }
    return all;
  }

  std::string UnitFile() const { return units_ / "oriqsteward.service"; }

  // Free loopback ports and no platform address, so the workers neither collide nor dial out.
  static void writeQuietConfig(const std::string& root) {
    WriteFile(root + "/config.json",
              "{\"serverport\":" + std::to_string(testsupport::FreePort()) +
                  ",\"yqport\":" + std::to_string(testsupport::FreePort()) +
                  ",\"webport\":" + std::to_string(testsupport::FreePort()) + ",\"checkport\":" +
                  std::to_string(testsupport::FreePort()) + ",\"registerurl\":\"\"}",
              0600);
  }

  // A systemctl that records every call and fails only the given verb.
  void failingSystemctl(const std::string& verb, int status) {
    // The same record that Calls("systemctl") reads, so calls made before and after the swap form
    // one list. Each argument is put in brackets: "enable oriqsteward" is recorded as
    // "[enable][oriqsteward]".
    std::string calls = standIns_.dir() + "/systemctl.calls";
    // The script writes its record before it compares the verb, so a failing call is listed as
    // well. Only the first argument is compared; other verbs exit with 0.
    WriteFile(standIns_.dir() + "/systemctl",
              "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
              "printf '%s\\n' \"$line\" >> '" +
                  calls + "'\n[ \"$1\" = '" + verb + "' ] && exit " + std::to_string(status) +
                  "\nexit 0\n",
              0755);
  }

  TempDir root_;
  TempDir units_;
  StandIns standIns_;
};

TEST_F(AgentCliTest, StartBannerAndLogDirectoryOpenEveryRun) {
  Outcome o = Run({"start"});
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> ls = lines(o.err);
  ASSERT_GE(ls.size(), 2u) << o.err;
  EXPECT_TRUE(std::regex_match(ls[0], std::regex(std::string("^") + kLogHead +
                                                 R"(INFO - <\*{10} 程序启动,加载配置! \*{10}>$)")))
      << ls[0];
  EXPECT_TRUE(std::regex_match(ls[1], std::regex(std::string("^") + kLogHead + "INFO - 日志路径：" +
                                                 root_.path() + "/logs$")))
      << ls[1];
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "logs"));
  EXPECT_NE(LogFiles().find("日志路径："), std::string::npos);
}

TEST_F(AgentCliTest, LogDirectoryAndFileAreKeptFromOtherUsersWhateverTheUmask) {
  // The umask the agent inherits is cleared, so only its own code can account for these modes.
  struct UmaskScope {
    // The child process inherits this umask. The destructor puts the old one back even when an
    // assertion leaves the test early, so later tests in this process are not affected.
    mode_t old = ::umask(0);
    ~UmaskScope() { ::umask(old); }
  } noMask;
  // A failed lstat gives 07777, which matches neither expected mode, so a missing path fails the
  // check. lstat also judges a symbolic link itself and not its target.
  auto modeOf = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  // Gives a name only when the directory holds exactly one file. None or several give an empty
  // string, which the assertion below catches.
  auto dayFile = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(root_ / "logs")) {
      names.push_back(e.path());
    }
    return names.size() == 1 ? names[0] : std::string();
  };
  // First run: nothing exists. Second run: what an older version (or a 0000 umask) left behind.
  for (mode_t dirBefore : {mode_t{0}, mode_t{0777}}) {
    SCOPED_TRACE(dirBefore);
    // Zero marks the first round, in which there is nothing to change yet; it is not a mode to
    // apply.
    if (dirBefore != 0) {
      ASSERT_EQ(::chmod((root_ / "logs").c_str(), dirBefore), 0);
      ASSERT_EQ(::chmod(dayFile().c_str(), 0666), 0);
    }
    Outcome o = Run({"start"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(modeOf(root_ / "logs"), 0750u);
    ASSERT_FALSE(dayFile().empty());
    // The mode passed when a file is created has no effect on one that exists, so the second round
    // passes only if the agent tightens what it finds.
    EXPECT_EQ(modeOf(dayFile()), 0640u);
  }
}

// Control words are case-sensitive: "uninstall" is known, this spelling is not. It must be turned
// down before systemctl is called, and the reason must reach both standard error and the log file.
TEST_F(AgentCliTest, CapitalUninstallIsAnUnknownControlAction) {
  Outcome o = Run({"Uninstall"});
  EXPECT_EQ(o.status, 1);
  const std::string fatal =
      "FATAL - 控制service异常 -> Failed to Uninstall Oriqsteward: Unknown action Uninstall\n";
  EXPECT_NE(o.err.find(fatal), std::string::npos) << o.err;
  EXPECT_NE(LogFiles().find(fatal), std::string::npos);
  EXPECT_EQ(o.err.find(kExitBanner), std::string::npos);
  EXPECT_EQ(o.out.find("卸载成功"), std::string::npos);
  EXPECT_TRUE(standIns_.Calls("systemctl").empty());
}

TEST_F(AgentCliTest, UnknownWordKeepsTheFatalLineThenPointsAtHelp) {
  for (const std::string word : {"instal", "--halp", "Uninstall"}) {
    SCOPED_TRACE(word);
    Outcome o = Run({word});
    EXPECT_EQ(o.status, 1);
    std::vector<std::string> ls = lines(o.err);
    // Also guards the index below: with fewer than two lines, size() - 2 would wrap around to a
    // huge number.
    ASSERT_GE(ls.size(), 2u) << o.err;
    EXPECT_NE(ls[ls.size() - 2].find("FATAL - 控制service异常 -> Failed to " + word +
                                     " Oriqsteward: Unknown action " + word),
              std::string::npos)
        << o.err;
    EXPECT_EQ(ls.back(), "Run 'oriqsteward help' for the words it knows.");
    EXPECT_EQ(o.out, "");
  }
}

// The word itself was right and only systemctl failed, so the list of known words would not help
// the user.
TEST_F(AgentCliTest, FailedKnownWordHasNoHelpPointer) {
  failingSystemctl("start", 3);
  Outcome o = Run({"start"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.find("oriqsteward help"), std::string::npos) << o.err;
}

// Help and version are answered before logging starts: nothing on standard error, no log file.
struct InfoWordCase {
  std::string word;
  // Texts that must each occur somewhere in standard output; their order is not checked.
  std::vector<std::string> mustHold;
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class InfoWordTest : public AgentCliTest, public ::testing::WithParamInterface<InfoWordCase> {};

TEST_P(InfoWordTest, PrintsOnStandardOutputAndExitsZero) {
  const InfoWordCase& c = GetParam();
  Outcome o = Run({c.word});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  for (const std::string& part : c.mustHold) {
    EXPECT_NE(o.out.find(part), std::string::npos) << part << " missing from:\n" << o.out;
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "logs"));
  EXPECT_TRUE(standIns_.Calls("systemctl").empty());
}

// The leading line break and two spaces tie a word or exit status to the start of its own help
// line, so a mention in running text does not count.
const std::vector<std::string> kUsageParts = {"Usage: oriqsteward [WORD]",
                                              "\n  install ",
                                              "\n  uninstall ",
                                              "\n  start ",
                                              "\n  stop ",
                                              "\n  restart ",
                                              "\n  status ",
                                              "\n  help ",
                                              "\n  version ",
                                              "config.json",
                                              "logs/log_YYYY-MM-DD.log",
                                              "Exit status:",
                                              "\n  0 ",
                                              "\n  1 ",
                                              "\n  3 ",
                                              "\n  4 "};

INSTANTIATE_TEST_SUITE_P(Words, InfoWordTest,
                         ::testing::Values(InfoWordCase{"help", kUsageParts},
                                           InfoWordCase{"-h", kUsageParts},
                                           InfoWordCase{"--help", kUsageParts},
                                           InfoWordCase{"version", {"oriqsteward 1."}},
                                           InfoWordCase{"--version", {"oriqsteward 1."}}),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the dashes go. "help" and "--help" would then collide; the
                           // index keeps them apart as help0 and help2.
                           std::string name;
                           for (char c : info.param.word) {
                             if (c != '-') name += c;
                           }
                           return name + std::to_string(info.index);
                         });

// One installation: name becomes the test's name, args the command line, and os the system the
// agent is told it runs on, with empty meaning not told. afterNetwork says whether the unit must
// wait for the network.
struct InstallCase {
  std::string name;
  std::vector<std::string> args;
  std::string os;
  bool afterNetwork;
};

class InstallTest : public AgentCliTest, public ::testing::WithParamInterface<InstallCase> {};

TEST_P(InstallTest, WritesAVerifiedUnitEnablesItAndIgnoresFurtherArguments) {
  const InstallCase& c = GetParam();
  Outcome o = Run(c.args, c.os);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("INFO - install -> Oriqsteward success\n"), std::string::npos) << o.err;
  std::vector<std::string> ls = lines(o.err);
  ASSERT_FALSE(ls.empty());
  EXPECT_NE(ls.back().find(std::string("INFO - ") + kExitBanner), std::string::npos) << ls.back();
  // The whole list is compared, so the reload must come before enable, and extra arguments such as
  // "--now" must not reach systemctl.
  EXPECT_EQ(standIns_.Calls("systemctl"),
            (std::vector<std::string>{"[daemon-reload]", "[enable][oriqsteward]"}));

  std::string unit = ReadFile(UnitFile());
  // The unit must name the binary by its real path, with symbolic links resolved, so the expected
  // path is resolved the same way.
  std::string exe = std::filesystem::canonical(testsupport::AgentBinary());
  EXPECT_NE(unit.find("\nExecStart=" + exe + "\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=Oriqsteward\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Restart=always\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos) << unit;
  // Comparing the two truth values checks both sides: the line must be there when expected and
  // absent when not.
  EXPECT_EQ(unit.find("After=network.target\n") != std::string::npos, c.afterNetwork) << unit;
  EXPECT_EQ(std::filesystem::status(UnitFile()).permissions(), std::filesystem::perms(0644));

  // Stands after the other checks so that they still run where the tool is missing.
  if (!haveSystemdAnalyze()) GTEST_SKIP() << "systemd-analyze not available";
  testsupport::Captured v = testsupport::RunCapture({"systemd-analyze", "verify", UnitFile()});
  EXPECT_EQ(v.status, 0);
  // Any output counts as a failure, so a warning that leaves the exit status at 0 is caught too.
  EXPECT_EQ(v.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallTest,
    ::testing::Values(InstallCase{"Plain", {"install"}, "", true},
                      InstallCase{"ExtraArguments", {"install", "--now", "x y"}, "", true},
                      InstallCase{"WindowsHasNoDependency", {"install"}, "windows", false},
                      InstallCase{"OtherSystemHasNoDependency", {"install"}, "darwin", false}),
    [](const auto& info) { return info.param.name; });

// The refusal must come before anything is changed: the unit keeps its text, and the count of
// systemctl calls stays at the two from the first run.
TEST_F(AgentCliTest, SecondInstallIsRefusedAndKeepsTheUnit) {
  ASSERT_EQ(Run({"install"}).status, 0);
  std::string before = ReadFile(UnitFile());
  Outcome o = Run({"install"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("FATAL - 控制service异常 -> Failed to install Oriqsteward: "),
            std::string::npos)
      << o.err;
  EXPECT_EQ(ReadFile(UnitFile()), before);
  EXPECT_EQ(standIns_.Calls("systemctl").size(), 2u);  // only the first install's calls
}

TEST_F(AgentCliTest, UninstallWhenNotInstalledFailsOnThePlainLog) {
  Outcome o = Run({"uninstall"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out.find("卸载成功"), std::string::npos);
  EXPECT_EQ(o.err.find(kExitBanner), std::string::npos);
  // The plain log writes its date with slashes and has neither milliseconds nor a source position,
  // unlike kLogHead. The pattern ends at the end of the text, so this must be the last line.
  EXPECT_TRUE(std::regex_search(
      o.err,
      std::regex(
          R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} service oriqsteward is not installed[^\n]*\n$)")))
      << o.err;
  EXPECT_EQ(LogFiles().find("not installed"), std::string::npos);  // plain log stays off the file
  // The stop request goes first and its outcome does not matter.
  EXPECT_EQ(standIns_.Calls("systemctl"), (std::vector<std::string>{"[stop][oriqsteward]"}));
}

TEST_F(AgentCliTest, InstallThenUninstallRemovesTheUnit) {
  ASSERT_EQ(Run({"install"}).status, 0);
  // A stop that fails (service not running) must not prevent the uninstall.
  failingSystemctl("stop", 5);
  Outcome o = Run({"uninstall"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "卸载成功\n");
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
  // The record spans both runs: the first two calls belong to install, the last three to
  // uninstall, where disable still follows the failed stop.
  EXPECT_EQ(
      standIns_.Calls("systemctl"),
      (std::vector<std::string>{"[daemon-reload]", "[enable][oriqsteward]", "[stop][oriqsteward]",
                                "[disable][oriqsteward]", "[daemon-reload]"}));
  std::vector<std::string> ls = lines(o.err);
  ASSERT_FALSE(ls.empty());
  EXPECT_NE(ls.back().find(kExitBanner), std::string::npos) << o.err;
}

// No half state: whichever systemctl step fails, install leaves no unit file behind and says why.
TEST_F(AgentCliTest, InstallRemovesTheUnitWhenSystemctlFails) {
  // calls is the full sequence expected for one failing verb. When the reload fails, nothing more
  // is called; when enable fails, a second reload follows so that systemd does not keep the
  // removed unit loaded.
  struct Case {
    std::string verb, failure;
    std::vector<std::string> calls;
  } cases[] = {
      {"daemon-reload", "systemctl daemon-reload", {"[daemon-reload]"}},
      {"enable",
       "systemctl enable oriqsteward",
       {"[daemon-reload]", "[enable][oriqsteward]", "[daemon-reload]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    // Clears the previous round's record, since c.calls lists one run only. In the first round
    // there is no file yet, which remove accepts.
    std::filesystem::remove(standIns_.dir() + "/systemctl.calls");
    failingSystemctl(c.verb, 1);
    Outcome o = Run({"install"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("FATAL - 控制service异常 -> Failed to install Oriqsteward: " + c.failure +
                         ": exit status 1; " + UnitFile() + " removed again\n"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(std::filesystem::exists(UnitFile()));
    EXPECT_EQ(standIns_.Calls("systemctl"), c.calls);
  }
  // Nothing is left to trip the next install.
  standIns_.Add("systemctl");
  EXPECT_EQ(Run({"install"}).status, 0);
}

// The PATH holds just an empty directory, so systemctl cannot even be started. This has to undo
// the written unit just as a failing exit status does.
TEST_F(AgentCliTest, InstallWithoutSystemctlLeavesNoUnit) {
  TempDir empty;
  auto env = Env();
  env["PATH"] = empty.path();
  Agent agent({"install"}, env);
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_NE(
      agent.Stderr().find("executable file not found in $PATH; " + UnitFile() + " removed again\n"),
      std::string::npos)
      << agent.Stderr();
  EXPECT_FALSE(std::filesystem::exists(UnitFile()));
}

// Uninstall removes the unit whatever systemctl does, and says what failed.
TEST_F(AgentCliTest, UninstallRemovesTheUnitWhenSystemctlFails) {
  for (const std::string verb : {"stop", "disable", "daemon-reload"}) {
    SCOPED_TRACE(verb);
    // Every round installs with a systemctl that succeeds; the failing one is put in place only
    // for the uninstall.
    standIns_.Add("systemctl");
    ASSERT_EQ(Run({"install"}).status, 0);
    // What enable would have made.
    std::filesystem::create_directories(units_ / "multi-user.target.wants");
    std::filesystem::create_symlink(UnitFile(),
                                    units_ / "multi-user.target.wants/oriqsteward.service");
    failingSystemctl(verb, 1);
    Outcome o = Run({"uninstall"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "卸载成功\n");
    EXPECT_FALSE(std::filesystem::exists(UnitFile()));
    // daemon-reload concerns all units and takes no name, so only the other two verbs are reported
    // with "oriqsteward" behind them.
    EXPECT_NE(o.err.find(" systemctl " + verb + (verb == "daemon-reload" ? "" : " oriqsteward") +
                         ": exit status 1"),
              std::string::npos)
        << o.err;
    bool linkGone =
        !std::filesystem::is_symlink(units_ / "multi-user.target.wants/oriqsteward.service");
    // A working disable removes the link itself (the stand-in does not); a failed one is made up
    // for.
    EXPECT_EQ(linkGone, verb == "disable");
    // Where the link was left in place, creating it again in the next round would throw.
    std::filesystem::remove_all(units_ / "multi-user.target.wants");
  }
}

class ControlTest : public AgentCliTest, public ::testing::WithParamInterface<std::string> {};

// These words take a single systemctl call with the same verb, and nothing is called before or
// after it.
TEST_P(ControlTest, PassesTheWordToSystemctl) {
  const std::string& word = GetParam();
  Outcome o = Run({word});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(standIns_.Calls("systemctl"),
            (std::vector<std::string>{"[" + word + "][oriqsteward]"}));
  EXPECT_NE(o.err.find("INFO - " + word + " -> Oriqsteward success\n"), std::string::npos) << o.err;
  EXPECT_NE(lines(o.err).back().find(kExitBanner), std::string::npos) << o.err;
}

TEST_P(ControlTest, FailureOfSystemctlIsFatal) {
  const std::string& word = GetParam();
  // Status 3 differs from the agent's own failure status: it must appear in the message, while the
  // agent itself exits with 1.
  failingSystemctl(word, 3);
  Outcome o = Run({word});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("FATAL - 控制service异常 -> Failed to " + word + " Oriqsteward: systemctl " +
                       word + " oriqsteward: exit status 3\n"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find(kExitBanner), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Words, ControlTest, ::testing::Values("start", "stop", "restart"));

// The message must tell a missing program from one that ran and failed: it gives the lookup error
// where an exit status would otherwise stand.
TEST_F(AgentCliTest, MissingSystemctlIsReportedAsTheReason) {
  TempDir empty;
  Agent agent({"start"}, [&] {
    auto env = Env();
    env["PATH"] = empty.path();
    return env;
  }());
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_NE(agent.Stderr().find("控制service异常 -> Failed to start Oriqsteward: systemctl start "
                                "oriqsteward: exec: \"systemctl\": executable file not found in "
                                "$PATH\n"),
            std::string::npos)
      << agent.Stderr();
}

// The parameter is the number of the signal that ends the run.
class ForegroundTest : public AgentCliTest, public ::testing::WithParamInterface<int> {};

TEST_P(ForegroundTest, SignalStopsWithStatusZeroAndNoExitBanner) {
  writeQuietConfig(root_.path());
  Agent agent({}, Env());
  ASSERT_TRUE(agent.WaitStderr("INFO - Oriqsteward Start\n")) << agent.Stderr();
  agent.Signal(GetParam());
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  std::string err = agent.Stderr();
  EXPECT_TRUE(std::regex_search(
      err, std::regex(std::string("(^|\n)") + kLogHead + "INFO - Stop Oriqsteward\n")))
      << err;
  EXPECT_LT(err.find("Oriqsteward Start"), err.find("Stop Oriqsteward"));
  EXPECT_EQ(err.find(kExitBanner), std::string::npos);
  EXPECT_NE(LogFiles().find("INFO - Stop Oriqsteward\n"), std::string::npos);
  EXPECT_TRUE(standIns_.Calls("systemctl").empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, ForegroundTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           // Signal numbers make poor test names, so the two values are spelled
                           // out.
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// One service per installation root: a second run from the same root leaves at once with one line
// naming the running process, and writes nothing into that process's log.
class InstanceLockTest : public AgentCliTest {
 protected:
  void SetUp() override {
    writeQuietConfig(root_.path());
    first_ = std::make_unique<Agent>(std::vector<std::string>{}, Env());
    ASSERT_TRUE(first_->WaitStderr("INFO - Oriqsteward Start\n")) << first_->Stderr();
  }
  std::string LockFile() const { return root_ / "oriqsteward.lock"; }
  std::string FirstPid() const { return std::to_string(first_->pid()); }

  std::unique_ptr<Agent> first_;
};

TEST_F(InstanceLockTest, ASecondRunLeavesWithOneLineAndWritesNoLog) {
  std::string logBefore = LogFiles();
  Outcome o = Run({});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  // The logger writes every line to standard error too: one plain line there means no log line.
  const std::string line =
      "服务已在运行,进程号：" + FirstPid() + "（锁文件 " + LockFile() + "），本次启动退出\n";
  ASSERT_GT(o.err.size(), line.size()) << o.err;
  EXPECT_EQ(o.err.substr(o.err.size() - line.size()), line) << o.err;
  EXPECT_TRUE(std::regex_match(o.err.substr(0, o.err.size() - line.size()),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << o.err;
  // The running one may go on logging; nothing of the second copy is among it.
  std::string logAfter = LogFiles();
  EXPECT_EQ(logAfter.substr(0, logBefore.size()), logBefore);
  EXPECT_EQ(testsupport::Count(logAfter, "程序启动,加载配置"), 1) << logAfter;
  EXPECT_EQ(logAfter.find("服务已在运行"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::lstat(LockFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(LockFile()), FirstPid() + "\n");

  // The lock ends with its process: the next run is the service.
  first_->Signal(SIGTERM);
  ASSERT_EQ(first_->Wait(), 0) << first_->Stderr();
  Agent next({}, Env());
  ASSERT_TRUE(next.WaitStderr("INFO - Oriqsteward Start\n")) << next.Stderr();
  EXPECT_EQ(ReadFile(LockFile()), std::to_string(next.pid()) + "\n");
}

TEST_F(InstanceLockTest, CommandLineActionsDoNotTakeTheLock) {
  // This root has no page templates, so nothing answers the look at the service: 3, not 1.
  const std::pair<std::string, int> words[] = {{"status", 3},  {"start", 0},   {"stop", 0},
                                               {"restart", 0}, {"install", 0}, {"help", 0}};
  for (const auto& [word, want] : words) {
    SCOPED_TRACE(word);
    Outcome o = Run({word});
    EXPECT_EQ(o.status, want) << o.err;
    EXPECT_EQ(o.err.find("服务已在运行"), std::string::npos) << o.err;
  }
  EXPECT_EQ(ReadFile(LockFile()), FirstPid() + "\n");
}

TEST_F(InstanceLockTest, AnotherInstallationRootRunsBesideIt) {
  TempDir other;
  writeQuietConfig(other.path());
  auto env = Env();
  env["ORIQSTEWARD_TEST_ROOT"] = other.path();
  env["XDG_CONFIG_HOME"] = other / "xdg";
  Agent second({}, env);
  ASSERT_TRUE(second.WaitStderr("INFO - Oriqsteward Start\n")) << second.Stderr();
  EXPECT_EQ(ReadFile(other / "oriqsteward.lock"), std::to_string(second.pid()) + "\n");
  EXPECT_EQ(ReadFile(LockFile()), FirstPid() + "\n");
}

// A link in the lock file's place is not followed; the service runs unguarded and says so.
TEST_F(AgentCliTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  writeQuietConfig(root_.path());
  std::filesystem::create_symlink(root_ / "elsewhere", root_ / "oriqsteward.lock");
  Agent agent({}, Env());
  ASSERT_TRUE(agent.WaitStderr("INFO - Oriqsteward Start\n")) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("WARNING - 无法锁定实例锁文件，不检查是否已有实例在运行：open " +
                                (root_ / "oriqsteward.lock")),
            std::string::npos)
      << agent.Stderr();
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
