#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <iterator>

#include "util/fd.h"
#include "util/files.h"
#include "util/local_time.h"
#include "util/location.h"
#include "util/path.h"
#include "util/seams.h"
#include "util/strings.h"
#include "util/testing.h"

namespace util {

namespace {

std::atomic<Logger*> g_logger{nullptr};

Mutex& stdoutMu() {
  static Mutex* mu = new Mutex;
  return *mu;
}
Mutex& stderrMu() {
  static Mutex* mu = new Mutex;
  return *mu;
}

// What a gathering thread holds until its next flush. The daily file's lines are all of one hook
// and one local day: a line for another flushes the held ones first.
struct Gathered {
  bool active = false;
  bool woken = false;  // wake ran since the last flush
  std::function<void()> wake;
  FileHook* hook = nullptr;
  std::chrono::system_clock::time_point fileTime;
  int fileDay = 0;
  std::string file, err, out;
};

thread_local Gathered t_gathered;

// Held text is bounded: past this it is written at once, and a buffer grown past it is given back.
constexpr size_t kGatherLimit = 64 << 10;

// Notes that the gathering thread holds a line; false when the held text should go out now.
bool heldLine(Gathered& g) {
  if (!g.woken) {
    g.woken = true;
    g.wake();
  }
  return g.file.size() + g.err.size() + g.out.size() < kGatherLimit;
}

void writeHeld(Mutex& mu, int fd, std::string& text) {
  if (text.empty()) return;
  {
    MutexLock lock(&mu);
    // A standard stream is the last resort: a failed write there has nowhere to be reported.
    (void)WriteAll(fd, text);
  }
  text.clear();
  if (text.capacity() > kGatherLimit) std::string().swap(text);
}

void holdStream(std::string& held, Mutex& mu, int fd, std::string_view text) {
  Gathered& g = t_gathered;
  if (!g.active) {
    MutexLock lock(&mu);
    (void)WriteAll(fd, text);
    return;
  }
  held.append(text);
  if (!heldLine(g)) FlushGatheredLines();
}

// The log holds platform answers, broker messages, room identifiers and user names: readable by
// root and its group only. The bits are cleared in code, not left to the umask, and an existing
// directory or file from an older version is tightened the same way (never widened).
constexpr mode_t kLogDirectoryMode = 0750;
constexpr mode_t kLogFileMode = 0640;

// How often a log file that cannot be written is told on standard error.
constexpr std::chrono::minutes kFailureReportInterval{1};

// The line on standard error when the daily file could not be written: the file and the cause.
std::string failureLine(const Status& st) {
  return fmt::format("Log file not written: {} (told at most once a minute)\n", st.message());
}

void restrictMode(int fd, mode_t allowed) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~allowed) != 0) {
    ::fchmod(fd, st.st_mode & allowed);
  }
}

// A symbolic link put in the directory's place is left alone: the agent restricts what it owns.
void restrictLogDirectory(const std::string& path) {
  UniqueFd fd = OpenDirAt(AT_FDCWD, path);
  if (fd.valid()) restrictMode(fd.get(), kLogDirectoryMode);
}

// The directory may belong to the worker: a link, FIFO or device it put in the file's place is
// not written to, nor a second name of a file elsewhere.
int openDailyFile(const std::string& path) {
  int fd = ::open(path.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  kLogFileMode);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    int err = S_ISREG(st.st_mode) ? EMLINK : EINVAL;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::atomic<bool> g_ownerSet{false};
std::atomic<uid_t> g_ownerUid{0};
std::atomic<gid_t> g_ownerGid{0};

void giveToOwner(int fd) {
  if (fd < 0 || !g_ownerSet.load()) return;
  struct stat st;
  uid_t uid = g_ownerUid.load();
  gid_t gid = g_ownerGid.load();
  if (::fstat(fd, &st) != 0 || (st.st_uid == uid && st.st_gid == gid)) return;
  // A file the worker cannot take over is one its next write reports; nothing to add here.
  if (::fchown(fd, uid, gid) != 0) return;
}

std::string_view baseName(std::string_view path) {
  size_t pos = path.find_last_of('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace

std::string_view LevelName(int level) {
  switch (level) {
    case kPanic:
      return "PANIC";
    case kFatal:
      return "FATAL";
    case kError:
      return "ERROR";
    case kWarning:
      return "WARNING";
    case kInfo:
      return "INFO";
    case kDebug:
      return "DEBUG";
    case kTrace:
      return "TRACE";
    default:
      return "UNKNOWN";
  }
}

std::string DailyLogFile(const std::string& dir, const std::string& appName,
                         std::chrono::system_clock::time_point t) {
  return JoinPath(dir, appName + "_" + LocalDate(t) + ".log");
}

std::string LogFormatter::Format(const Entry& entry) const {
  std::string out;
  FormatTo(entry, out);
  return out;
}

void LogFormatter::FormatTo(const Entry& entry, std::string& out) const {
  auto since = entry.time.time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  if (ms < 0) ms += 1000;
  // "date time.ms  file:line  LEVEL - [fields] message", appended in place.
  AppendDateTime(entry.time, out);
  // Appended piece by piece: every line of every request passes here.
  char digits[24];
  out += '.';
  out += static_cast<char>('0' + ms / 100);
  out += static_cast<char>('0' + ms / 10 % 10);
  out += static_cast<char>('0' + ms % 10);
  out += "  ";
  out += baseName(entry.file);
  out += ':';
  out.append(digits, std::to_chars(digits, digits + sizeof digits, entry.line).ptr);
  out += "  ";
  out += LevelName(entry.level);
  out += " -";
  // Messages carry outside text (platform answers, URLs, request data, broker bodies): escaped
  // here, once for every call site, so none of it can end this line and forge the next.
  if (!entry.fields.empty()) {
    out.append(std::string_view(" ["));
    for (size_t i = 0; i < entry.fields.size(); ++i) {
      if (i > 0) out.push_back(',');
      AppendEscapedControl(entry.fields[i].first, out);
      out.append(std::string_view(" = "));
      AppendEscapedControl(entry.fields[i].second, out);
    }
    out.push_back(']');
  }
  out.push_back(' ');
  if (entry.verbatim) {
    out.append(entry.message);
  } else {
    AppendEscapedControl(entry.message, out);
  }
  out.push_back('\n');
}

FileHook::FileHook(std::string appName, std::string logPath)
    : appName_(std::move(appName)), logPath_(std::move(logPath)) {}

FileHook::~FileHook() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<int> FileHook::Levels() const {
  return {kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace};
}

Status FileHook::Fire(std::chrono::system_clock::time_point time, std::string_view lines) {
  MutexLock lock(&mu_);
  std::time_t second = std::chrono::system_clock::to_time_t(time);
  if (second != spaceSecond_) {
    spaceSecond_ = second;
    spaceLow_ = spaceLow();
  }
  if (spaceLow_) {
    droppedLines_ += static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
    return Status::Error(Code::kIo, fmt::format("{}: less than {} MiB free, lines only counted",
                                                logPath_, kLogDiskReserveBytes >> 20));
  }
  if (Status st = openFile(time, second); !st.ok()) return st;
  if (droppedLines_ > 0) {
    Entry told;
    told.time = time;
    told.level = kWarning;
    told.message = fmt::format("磁盘空闲空间已恢复；不足 {} MiB 期间有 {} 行日志未写入日志文件",
                               kLogDiskReserveBytes >> 20, droppedLines_);
    told.file = __FILE__;
    told.line = __LINE__;
    if (WriteAll(fd_, LogFormatter().Format(told)) == 0) droppedLines_ = 0;
  }
  if (int err = WriteAll(fd_, lines)) {
    return Status::Error(Code::kIo, PathErrorText("write", filePath_, err));
  }
  return Status::OK();
}

bool FileHook::spaceLow() {
  uint64_t available = 0;
  // A file system that cannot be asked counts as roomy: opening or writing then tells what is
  // wrong.
  return DiskAvailable(logPath_, &available).ok() && available < kLogDiskReserveBytes;
}

Status FileHook::openFile(std::chrono::system_clock::time_point time, std::time_t second) {
  int today = LocalDay(time);
  struct stat st;
  // A file whose last name is gone (its directory or itself deleted) swallows every further line
  // until the next day; start a fresh, visible one instead.
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  bool reopen = fd_ < 0 || today != fileDay_;
  // The directory is made again when it is missing: always before a file is opened, and otherwise
  // (a directory renamed away while its file stays open) once a second, not for every line.
  if (reopen || second != dirSecond_) {
    dirSecond_ = second;
    if (::stat(logPath_.c_str(), &st) != 0 && errno == ENOENT) {
      // A failure shows as the open's below.
      (void)MakeDirs(logPath_, kLogDirectoryMode);
      restrictLogDirectory(logPath_);
      giveToOwner(OpenDirAt(AT_FDCWD, logPath_).get());
    }
  }
  if (reopen) {
    if (fd_ >= 0) ::close(fd_);
    filePath_ = DailyLogFile(logPath_, appName_, time);
    fd_ = openDailyFile(filePath_);
    openErrno_ = fd_ < 0 ? errno : 0;
    if (fd_ >= 0) {
      restrictMode(fd_, kLogFileMode);
      giveToOwner(fd_);
    }
    fileDay_ = today;
  }
  if (fd_ < 0) return Status::Error(Code::kIo, PathErrorText("open", filePath_, openErrno_));
  return Status::OK();
}

bool FileHook::ReportDue(std::chrono::system_clock::time_point time) {
  MutexLock lock(&mu_);
  if (reportedAt_ && time >= *reportedAt_ && time - *reportedAt_ < kFailureReportInterval) {
    return false;
  }
  reportedAt_ = time;
  return true;
}

Logger::Logger(std::string logPath) : hook_(kLogAppName, std::move(logPath)) {}

void Logger::Log(Entry entry) {
  if (entry.level > threshold_) return;
  Gathered& g = t_gathered;
  // A fatal line goes out at once, after what the thread holds: the process ends right after it.
  if (g.active && entry.level > kFatal) {
    int day = LocalDay(entry.time);
    if (!g.file.empty() && (g.hook != &hook_ || g.fileDay != day)) FlushGatheredLines();
    if (g.file.empty()) {
      g.hook = &hook_;
      g.fileTime = entry.time;
      g.fileDay = day;
    }
    size_t start = g.file.size();
    formatter_.FormatTo(entry, g.file);
    g.err.append(g.file, start);
    if (!heldLine(g)) FlushGatheredLines();
    return;
  }
  if (g.active) FlushGatheredLines();
  std::string line = formatter_.Format(entry);
  Status st = hook_.Fire(entry.time, line);
  MutexLock lock(&stderrMu());
  // Standard error is the last resort: a failed write there has nowhere to be reported.
  if (!st.ok() && hook_.ReportDue(entry.time)) (void)WriteAll(2, failureLine(st));
  (void)WriteAll(2, line);
}

LineGathering::LineGathering(std::function<void()> wake) {
  Gathered& g = t_gathered;
  g.active = true;
  g.woken = false;
  g.wake = std::move(wake);
}

LineGathering::~LineGathering() {
  FlushGatheredLines();
  Gathered& g = t_gathered;
  g.active = false;
  g.wake = nullptr;
}

void FlushGatheredLines() {
  Gathered& g = t_gathered;
  g.woken = false;
  if (!g.file.empty()) {
    Status st = g.hook->Fire(g.fileTime, g.file);
    if (!st.ok() && g.hook->ReportDue(g.fileTime)) g.err.insert(0, failureLine(st));
    g.file.clear();
    if (g.file.capacity() > kGatherLimit) std::string().swap(g.file);
  }
  writeHeld(stderrMu(), 2, g.err);
  writeHeld(stdoutMu(), 1, g.out);
}

void LogInit() {
  Location& loc = GetLocation();
  loc.Init();
  restrictLogDirectory(loc.GetLogDirectory());
  static Logger* logger = new Logger(loc.GetLogDirectory());
  g_logger.store(logger);
}

Logger* GetLogger() { return g_logger.load(); }

void SetLogFileOwner(uid_t uid, gid_t gid) {
  g_ownerUid.store(uid);
  g_ownerGid.store(gid);
  g_ownerSet.store(true);
}

Logger* SetLoggerForTesting(Logger* logger) { return g_logger.exchange(logger); }

void WriteStdout(std::string_view text) { holdStream(t_gathered.out, stdoutMu(), 1, text); }

void WriteStderr(std::string_view text) { holdStream(t_gathered.err, stderrMu(), 2, text); }

void ConsoleRaw(std::string_view text) { WriteStdout(text); }

void PlainLog(std::string_view message) {
  std::string line;
  AppendDateTime(Now(), '/', " ", line);
  line += ' ';
  // One final line break is the line's own end; every other control character is escaped like
  // the logger's, so outside text cannot start a line of its own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  AppendEscapedControl(message, line);
  line += '\n';
  WriteStderr(line);
}

void PlainFatal(std::string_view message) {
  PlainLog(message);
  ExitProcess(1);
}

void ExitProcess(int status) {
  FlushGatheredLines();
  std::fflush(nullptr);
  std::_Exit(status);
}

namespace internal {

void Emit(int level, const char* file, int line, std::string message, bool verbatim) {
  Entry e;
  e.verbatim = verbatim;
  e.time = Now();
  e.level = level;
  e.message = std::move(message);
  e.file = file;
  e.line = line;
  Logger* logger = GetLogger();
  if (logger == nullptr) {
    // Before LogInit: still show the line on standard error, never drop it silently.
    if (level > kDebug) return;
    WriteStderr(LogFormatter().Format(e));
    return;
  }
  logger->Log(std::move(e));
}

}  // namespace internal

}  // namespace util
