#include "util/seams.h"
#include "util/testing.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "util/mutex.h"

namespace util {

namespace {

struct Overrides {
  Mutex mu;
  std::optional<std::string> os GUARDED_BY(mu);
  std::optional<std::string> root GUARDED_BY(mu);
  std::optional<std::string> prefix GUARDED_BY(mu);
  std::optional<std::string> unitDir GUARDED_BY(mu);
  std::optional<std::string> bridge GUARDED_BY(mu);
  std::optional<std::string> listenHost GUARDED_BY(mu);
  std::optional<std::string> caFile GUARDED_BY(mu);
  std::optional<std::string> pamDir GUARDED_BY(mu);
  std::optional<std::string> workerUser GUARDED_BY(mu);
  std::optional<bool> systemd GUARDED_BY(mu);
  std::optional<double> scale GUARDED_BY(mu);
  std::optional<uint64_t> diskReserve GUARDED_BY(mu);
  std::optional<uint64_t> diskAvailable GUARDED_BY(mu);
  std::function<std::chrono::system_clock::time_point()> clock GUARDED_BY(mu);
  // Whether clock is set, read without the lock: every request reads the clock several times, and
  // the lock would make the event threads take turns for it.
  std::atomic<bool> clockSet{false};
  // Counted up after every change of an override above (see OverridesGeneration).
  std::atomic<uint64_t> generation{1};
};

Overrides& State() {
  static Overrides* o = [] {
    auto* s = new Overrides;
#ifdef ORIQSTEWARD_TEST_SEAMS
    MutexLock lock(&s->mu);  // nobody else sees it yet; taken so the analysis can check the rest
    auto env = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      if (v == nullptr || *v == '\0') return std::nullopt;
      return std::string(v);
    };
    s->os = env("ORIQSTEWARD_TEST_OS");
    s->root = env("ORIQSTEWARD_TEST_ROOT");
    s->prefix = env("ORIQSTEWARD_TEST_CLIENT_PREFIX");
    s->unitDir = env("ORIQSTEWARD_TEST_UNIT_DIR");
    s->bridge = env("ORIQSTEWARD_TEST_VIDEO_BRIDGE");
    s->listenHost = env("ORIQSTEWARD_TEST_LISTEN_HOST");
    s->caFile = env("ORIQSTEWARD_TEST_CA_FILE");
    s->pamDir = env("ORIQSTEWARD_TEST_PAM_DIR");
    s->workerUser = env("ORIQSTEWARD_TEST_WORKER_USER");
    if (auto sd = env("ORIQSTEWARD_TEST_SYSTEMD")) s->systemd = *sd == "1";
    if (auto sc = env("ORIQSTEWARD_TEST_TIMER_SCALE")) {
      char* end = nullptr;
      double d = std::strtod(sc->c_str(), &end);
      if (end != sc->c_str() && d >= 0) s->scale = d;
    }
#endif
    return s;
  }();
  return *o;
}

template <class T>
T Get(std::optional<T> Overrides::*field, T fallback) {
  auto& s = State();
  MutexLock lock(&s.mu);
  return (s.*field).value_or(std::move(fallback));
}

template <class T>
void Set(std::optional<T> Overrides::*field, std::optional<T> value) {
  auto& s = State();
  MutexLock lock(&s.mu);
  s.*field = std::move(value);
  ++s.generation;
}

}  // namespace

uint64_t OverridesGeneration() { return State().generation.load(); }

std::string OsName() { return Get<std::string>(&Overrides::os, "linux"); }
bool IsLinux() { return OsName() == "linux"; }
bool IsWindows() { return OsName() == "windows"; }
std::string InstallRootOverride() { return Get<std::string>(&Overrides::root, ""); }
std::string ClientPathPrefix() { return Get<std::string>(&Overrides::prefix, ""); }
std::string UnitDirectory() { return Get<std::string>(&Overrides::unitDir, "/etc/systemd/system"); }
std::string VideoBridgeAddress() {
  return Get<std::string>(&Overrides::bridge, "http://127.0.0.1:10001");
}

std::string ListenHostOverride() { return Get<std::string>(&Overrides::listenHost, ""); }

std::string TestCaFile() { return Get<std::string>(&Overrides::caFile, ""); }

std::string PamConfDir() { return Get<std::string>(&Overrides::pamDir, ""); }

std::string WorkerUserName() { return Get<std::string>(&Overrides::workerUser, "oriqsteward"); }

bool SystemdRunning() {
  {
    auto& s = State();
    MutexLock lock(&s.mu);
    if (s.systemd) return *s.systemd;
  }
  // sd_booted()'s test: the directory exists only while systemd is PID 1.
  struct stat st;
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

std::chrono::milliseconds TimerLength(std::chrono::milliseconds nominal) {
  double scale = Get<double>(&Overrides::scale, 1.0);
  return std::chrono::milliseconds(
      static_cast<long long>(static_cast<double>(nominal.count()) * scale));
}

void SleepFor(std::chrono::milliseconds nominal) {
  std::this_thread::sleep_for(TimerLength(nominal));
}

std::chrono::system_clock::time_point Now() {
  auto& s = State();
  if (s.clockSet.load(std::memory_order_acquire)) {
    MutexLock lock(&s.mu);
    if (s.clock) return s.clock();
  }
  return std::chrono::system_clock::now();
}

uint64_t DiskReserveBytes() { return Get<uint64_t>(&Overrides::diskReserve, uint64_t{512} << 20); }

std::optional<uint64_t> AvailableDiskOverride() {
  auto& s = State();
  MutexLock lock(&s.mu);
  return s.diskAvailable;
}

void SetOsNameForTesting(std::optional<std::string> name) { Set(&Overrides::os, std::move(name)); }
void SetInstallRootForTesting(std::optional<std::string> root) {
  Set(&Overrides::root, std::move(root));
}
void SetClientPathPrefixForTesting(std::optional<std::string> prefix) {
  Set(&Overrides::prefix, std::move(prefix));
}
void SetUnitDirectoryForTesting(std::optional<std::string> dir) {
  Set(&Overrides::unitDir, std::move(dir));
}
void SetVideoBridgeAddressForTesting(std::optional<std::string> address) {
  Set(&Overrides::bridge, std::move(address));
}
void SetListenHostForTesting(std::optional<std::string> host) {
  Set(&Overrides::listenHost, std::move(host));
}
void SetTestCaFileForTesting(std::optional<std::string> path) {
  Set(&Overrides::caFile, std::move(path));
}
void SetPamConfDirForTesting(std::optional<std::string> dir) {
  Set(&Overrides::pamDir, std::move(dir));
}
void SetSystemdRunningForTesting(std::optional<bool> running) { Set(&Overrides::systemd, running); }
void SetTimerScaleForTesting(std::optional<double> scale) { Set(&Overrides::scale, scale); }
void SetDiskReserveForTesting(std::optional<uint64_t> bytes) {
  Set(&Overrides::diskReserve, bytes);
}
void SetAvailableDiskForTesting(std::optional<uint64_t> bytes) {
  Set(&Overrides::diskAvailable, bytes);
}
void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
  auto& s = State();
  MutexLock lock(&s.mu);
  s.clock = std::move(clock);
  s.clockSet.store(static_cast<bool>(s.clock), std::memory_order_release);
  ++s.generation;
}

}  // namespace util
