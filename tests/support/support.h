// Shared test helpers: temporary directories, free loopback ports, recording stand-ins for
// commands found on PATH, and the real agent binary run as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 held for this process until it ends: bound with SO_REUSEADDR and never
// listening, so the system gives it to no socket that asks for any port (another test's, an
// outgoing connection's), while a listener with SO_REUSEADDR (the agent's, FakeServer, the
// broker relay) can still take it; until one does, a connection to it is refused. In-process
// routers listen on port 0 instead and report theirs (http::Router::BoundPort).
int FreePort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);
void MakeDirs(const std::string& path);

// The settings form's numbers that a save checks, each within its range (the defaults). A form
// takes a field's first value, so appended after a body they fill in only what it leaves out.
inline constexpr const char kSettingsNumbers[] =
    "serverport=30222&yqport=10086&webport=40222&checkport=40224&rserverport=1883&transtimeout=5";

// Occurrences of needle in text, not overlapping.
int Count(const std::string& text, const std::string& needle);

// Polls pred every 20 ms until it holds or the time is up; returns its last value.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

// A directory of recording stand-ins to put first on PATH. Each stand-in appends one line per call
// to <dir>/<name>.calls: every argument in square brackets, e.g. "[shutdown][-h][now]".
// systemd-run is always there: it records, then runs the command after "--" as the real one runs
// it in a new scope (as --uid/--gid when given), so no test ever reaches the machine's service
// manager. It also appends the uid it runs as to <dir>/systemd-run.uids.
class StandIns {
 public:
  StandIns();
  // Adds a stand-in that records and exits with the given status.
  void Add(const std::string& name, int exit_status = 0);
  // Lines recorded for the command so far.
  std::vector<std::string> Calls(const std::string& name) const;
  const std::string& dir() const { return dir_.path(); }
  // dir() followed by the current PATH.
  std::string Path() const;

 private:
  TempDir dir_;
};

// The environment that keeps a real agent inside a test's sandbox: installation root, meeting
// client and unit directory under root, listeners on 127.0.0.1, an unreachable video bridge,
// the tests' PAM service file (admin_account.h), client logs under root/xdg, and the stand-ins
// first on PATH. Callers add their timer scale.
std::map<std::string, std::string> SandboxedAgentEnv(const std::string& root,
                                                     const StandIns& stand_ins);

// The real agent binary run as a child, with its standard output and error captured to files.
class Agent {
 public:
  // env entries are added to (and override) the test's own environment. Unless one of them says
  // otherwise, the agent takes systemd to be absent (ORIQSTEWARD_TEST_SYSTEMD=0).
  Agent(std::vector<std::string> args, std::map<std::string, std::string> env);
  ~Agent();  // kills the child if it still runs
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the captured stream contains text.
  bool WaitStdout(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(15));
  bool WaitStderr(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(15));
  void Signal(int sig);
  // Waits for the child to end; returns its exit status, or -1 on timeout (the child is killed),
  // or 128+signal when it died by a signal.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  TempDir out_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs a program (looked up on PATH) with an argument vector and waits for it; returns its exit
// status (-1 when it did not exit normally) and its standard output and error together.
struct Captured {
  int status = -1;
  std::string out;
};
Captured RunCapture(const std::vector<std::string>& argv);

// An instant given as local wall-clock time (plus milliseconds), or as UTC.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s,
                                                int ms = 0);
std::chrono::system_clock::time_point UtcTime(int y, int mo, int d, int h, int mi, int s);

// The worker of a running agent (the monitor's child that runs the agent's binary, not a zombie);
// -1 while there is none (before it starts, between a death and the restart).
pid_t AgentWorker(pid_t monitor);

// Path of the agent binary in the build tree.
std::string AgentBinary();
// The source and build trees.
std::string SourceDir();
std::string BuildDir();

}  // namespace testsupport
