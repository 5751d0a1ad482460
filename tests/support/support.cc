#include "support/support.h"

#include "support/admin_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

TempDir::TempDir() {
  char tmpl[] = "/tmp/oriqtest.XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (p == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = p;
}

// Errors go to ec and are dropped, because a destructor must not throw.
TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests take permissions away on purpose).
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator opens a directory only on the next increment, so the chmod comes in time for
    // the descent. Links are left out because chmod follows them and would change a target outside
    // the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

// Port 0 makes the kernel choose a free port, which getsockname then reveals. The socket is bound
// but never listens, and it has SO_REUSEADDR, so on Linux a server that sets the same option can
// still bind the port.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);  // fd stays open: it holds the port
}

// A missing or unreadable file gives an empty string, not an error. Pollers such as WaitStdout()
// and Calls() rely on that while a file does not exist yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The inner block closes the stream before the chmod, so the content is flushed and a script can
// be run at once; Linux refuses to execute a file that is open for writing. The chmod sets the
// exact mode whatever the umask is.
void WriteFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// since the search would then never move forward.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Checks before the first sleep, and once more after the deadline, so a condition that came true
// during the last sleep still counts. A pred with side effects must allow for that extra call.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// The recording part of a stand-in. The line is built first and appended in one write, so
// concurrent calls never mix.
std::string recorder(const std::string& dir, const std::string& name) {
  // Each argument is put in brackets, so the call "x a 'b c'" is recorded as "[a][b c]" and blanks
  // stay unambiguous. A call without arguments still writes an empty line and so is counted. The
  // path stands in single quotes in the script, so neither dir nor name may contain one.
  return "#!/bin/sh\nline=\nfor a in \"$@\"; do line=\"$line[$a]\"; done\n"
         "printf '%s\\n' \"$line\" >> '" +
         dir + "/" + name + ".calls'\n";
}

}  // namespace

StandIns::StandIns() {
  // Like the real one, it takes on --uid/--gid itself and keeps the groups it was started with.
  WriteFile(dir_.path() + "/systemd-run",
            recorder(dir_.path(), "systemd-run") + "id -u >> '" + dir_.path() +
                "/systemd-run.uids'\nuid=; gid=\n"
                "while [ $# -gt 0 ] && [ \"$1\" != -- ]; do\n"
                "  case \"$1\" in --uid=*) uid=${1#--uid=} ;; --gid=*) gid=${1#--gid=} ;; esac\n"
                "  shift\ndone\n"
                "[ $# -gt 0 ] && shift\n"
                "[ -n \"$uid\" ] && exec setpriv --reuid=\"$uid\" --regid=\"$gid\" --keep-groups "
                "\"$@\"\n"
                "exec \"$@\"\n",
            0755);
}

// The script records the call first and then exits with the given status. Adding the same name
// again replaces the script but keeps the calls recorded so far.
void StandIns::Add(const std::string& name, int exit_status) {
  WriteFile(dir_.path() + "/" + name,
            recorder(dir_.path(), name) + "exit " + std::to_string(exit_status) + "\n", 0755);
}

// Returns one entry per call, in the order written, and an empty list for a program that was never
// called. An argument with a line break would spread over several entries.
std::vector<std::string> StandIns::Calls(const std::string& name) const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir_.path() + "/" + name + ".calls"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string StandIns::Path() const {
  const char* p = std::getenv("PATH");
  return dir_.path() + ":" + (p ? p : "/usr/bin:/bin");
}

std::map<std::string, std::string> SandboxedAgentEnv(const std::string& root,
                                                     const StandIns& stand_ins) {
  return {
      {"ORIQSTEWARD_TEST_ROOT", root},
      {"ORIQSTEWARD_TEST_LISTEN_HOST", "127.0.0.1"},
      {"ORIQSTEWARD_TEST_CLIENT_PREFIX", root + "/client"},
      {"ORIQSTEWARD_TEST_UNIT_DIR", root + "/units"},
      {"ORIQSTEWARD_TEST_VIDEO_BRIDGE", "http://127.0.0.1:1"},
      {"ORIQSTEWARD_TEST_PAM_DIR", TestPamDir()},
      {"XDG_CONFIG_HOME", root + "/xdg"},
      {"PATH", stand_ins.Path()},
  };
}

// Looks through /proc for a live child of monitor that runs the agent binary, and returns -1 if
// there is none. A process that ends during the walk yields an empty stat text and is skipped.
pid_t AgentWorker(pid_t monitor) {
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(it->path().string() + "/stat");
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so go by the last ")".
    size_t paren = stat.rfind(')');
    // In "57 (x) S 42" the last ")" is at index 5, the state at 7 and the parent's id at 9, hence
    // the offsets 2 and 4. A zombie (Z) has already ended and does not count.
    if (paren == std::string::npos || paren + 4 > stat.size() || stat[paren + 2] == 'Z') continue;
    if (std::atol(stat.c_str() + paren + 4) != monitor) continue;
    std::error_code lec;
    // Other programs started by monitor are its children too, so the executable decides. The link
    // holds a resolved path, which AgentBinary() has to match exactly.
    if (std::filesystem::read_symlink(it->path() / "exe", lec) == AgentBinary()) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

Agent::Agent(std::vector<std::string> args, std::map<std::string, std::string> env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Whether systemd runs is the test's to say, never this machine's: programs start directly
  // unless the caller's environment says otherwise.
  merged.emplace("ORIQSTEWARD_TEST_SYSTEMD", "0");
  // Applied last, so the caller's values win over both the inherited ones and the default above.
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : merged) envs.push_back(k + "=" + v);
  // The pointers are taken only once envs is complete: growing the vector would move its strings
  // and leave earlier pointers dangling. The same holds for argv_s and argv below.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);

  // A root service runs its worker as the system user, which must be able to walk into the
  // installation root and the meeting client's directories as into installed ones (mkdtemp makes
  // them 0700): search rights only.
  for (const char* variable : {"ORIQSTEWARD_TEST_ROOT", "ORIQSTEWARD_TEST_CLIENT_PREFIX"}) {
    if (::geteuid() != 0 || merged.count(variable) == 0) continue;
    for (std::filesystem::path p = merged[variable]; p.has_relative_path() && p != p.root_path();
         p = p.parent_path()) {
      struct stat st;
      // Only directories that others cannot search are changed, and only by adding bits: 0700
      // becomes 0711, while a /tmp with mode 1777 stays as it is.
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0001) == 0) {
        ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
      }
    }
  }

  std::string bin = AgentBinary();
  std::vector<std::string> argv_s = {bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Files instead of pipes let Stdout() and Stderr() be read again and again while the agent runs,
  // and the agent never blocks on a full pipe.
  posix_spawn_file_actions_addopen(&fa, 1, (out_.path() + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (out_.path() + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start agent binary " + bin);
}

Agent::~Agent() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Agent::Stdout() const { return ReadFile(out_.path() + "/stdout"); }
std::string Agent::Stderr() const { return ReadFile(out_.path() + "/stderr"); }

bool Agent::WaitStdout(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor([&] { return Stdout().find(text) != std::string::npos; }, limit);
}

bool Agent::WaitStderr(const std::string& text, std::chrono::milliseconds limit) {
  return WaitFor([&] { return Stderr().find(text) != std::string::npos; }, limit);
}

void Agent::Signal(int sig) {
  // Once the child is reaped its process id may belong to another process, so nothing is sent.
  if (!reaped_) ::kill(pid_, sig);
}

// Returns the exit status, or 128 plus the signal number, so 143 for SIGTERM (15). If the limit
// passes, the child is killed and the result is -1. The status is kept, so a later call does not
// wait again.
int Agent::Wait(std::chrono::milliseconds limit) {
  if (!reaped_) {
    bool done = WaitFor(
        [&] {
          pid_t r = ::waitpid(pid_, &status_, WNOHANG);
          return r == pid_;
        },
        limit);
    if (!done) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
      reaped_ = true;
      return -1;
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

namespace {
// Takes calendar numbers as people write them: March 2024 becomes tm_mon 2 and tm_year 124. With
// tm_isdst at -1, mktime works out itself whether summer time applies.
std::tm brokenDown(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return tm;
}
}  // namespace

// Reads the fields in the process's current time zone, so a changed TZ changes the result;
// UtcTime() does not depend on it.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s,
                                                int ms) {
  std::tm tm = brokenDown(y, mo, d, h, mi, s);
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms);
}

std::chrono::system_clock::time_point UtcTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm = brokenDown(y, mo, d, h, mi, s);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Collects stdout and stderr together in one pipe. It reads to the end before waiting, since a
// child with more output than the pipe holds would otherwise never exit. The end comes only when
// every write end is closed, which is why the parent closes its own first. A program that cannot
// be executed gives status 127, and one killed by a signal gives -1.
Captured RunCapture(const std::vector<std::string>& argv) {
  Captured c;
  int fds[2];
  if (::pipe(fds) != 0) return c;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) c.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return c;
}

std::string AgentBinary() { return ORIQ_BINARY; }
std::string SourceDir() { return ORIQ_SOURCE_DIR; }
std::string BuildDir() { return ORIQ_BUILD_DIR; }

}  // namespace testsupport
