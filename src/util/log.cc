#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>

#include "util/fd.h"
#include "util/location.h"
#include "util/seams.h"
#include "util/strings.h"

namespace util {

namespace {

std::atomic<Logger*> g_logger{nullptr};

std::mutex& stdoutMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::mutex& stderrMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// The local-time breakdown of a second, remembered per thread: a busy listener logs several lines
// a request, all within the same second. localtime_r reads the zone rules only once (tzset picks up
// a change), so the zone globals tzset sets are part of the key.
struct TmCache {
  std::time_t tt = 0;
  long zone = 0;
  int daylight = 0;
  const char* names[2] = {nullptr, nullptr};
  bool valid = false;
  std::tm tm{};
};

const std::tm& localTm(std::chrono::system_clock::time_point t) {
  thread_local TmCache cache;
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  if (!cache.valid || cache.tt != tt || cache.zone != ::timezone ||
      cache.daylight != ::daylight || cache.names[0] != ::tzname[0] ||
      cache.names[1] != ::tzname[1]) {
    std::tm tm{};
    localtime_r(&tt, &tm);  // may run tzset's first reading of the zone: key taken after it
    cache.tm = tm;
    cache.tt = tt;
    cache.zone = ::timezone;
    cache.daylight = ::daylight;
    cache.names[0] = ::tzname[0];
    cache.names[1] = ::tzname[1];
    cache.valid = true;
  }
  return cache.tm;
}

std::string localDate(std::chrono::system_clock::time_point t) {
  const std::tm& tm = localTm(t);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// The log holds platform answers, broker messages, room identifiers and user names: readable by
// root and its group only. The bits are cleared in code, not left to the umask, and an existing
// directory or file from an older version is tightened the same way (never widened).
constexpr mode_t kLogDirectoryMode = 0750;
constexpr mode_t kLogFileMode = 0640;

void restrictMode(int fd, mode_t allowed) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~allowed) != 0) {
    ::fchmod(fd, st.st_mode & allowed);
  }
}

// A symbolic link put in the directory's place is left alone: the agent restricts what it owns.
void restrictLogDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  restrictMode(fd, kLogDirectoryMode);
  ::close(fd);
}

std::string_view baseName(std::string_view path) {
  size_t pos = path.find_last_of('/');
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace

std::string_view LevelName(int level) {
  switch (level) {
    case kPanic: return "PANIC";
    case kFatal: return "FATAL";
    case kError: return "ERROR";
    case kWarning: return "WARNING";
    case kInfo: return "INFO";
    case kDebug: return "DEBUG";
    case kTrace: return "TRACE";
    default: return "UNKNOWN";
  }
}

std::string FormatDateTime(std::chrono::system_clock::time_point t) {
  const std::tm& tm = localTm(t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DailyLogFile(const std::string& dir, const std::string& appName,
                         std::chrono::system_clock::time_point t) {
  return JoinPath(dir, appName + "_" + localDate(t) + ".log");
}

std::string LogFormatter::Format(const Entry& entry) const {
  auto since = entry.time.time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
  if (ms < 0) ms += 1000;
  const std::tm& tm = localTm(entry.time);
  // One buffer, one allocation for the line: "date time.ms  file:line  LEVEL - [fields] message".
  fmt::memory_buffer out;
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}  {}:{}  {} -",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 ms, baseName(entry.file), entry.line, LevelName(entry.level));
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
  return std::string(out.data(), out.size());
}

FileHook::FileHook(std::string appName, std::string logPath)
    : appName_(std::move(appName)), logPath_(std::move(logPath)) {}

FileHook::~FileHook() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<int> FileHook::Levels() const {
  return {kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace};
}

Status FileHook::Fire(const Entry& entry, const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  std::time_t second = std::chrono::system_clock::to_time_t(entry.time);
  std::string today = localDate(entry.time);
  if (StringIsNullOrEmpty(fileDate_)) fileDate_ = today;
  struct stat st;
  // A file whose last name is gone (its directory or itself deleted) swallows every further line
  // until the next day; start a fresh, visible one instead.
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  bool reopen = fd_ < 0 || today != fileDate_;
  // The directory is made again when it is missing: always before a file is opened, and otherwise
  // (a directory renamed away while its file stays open) once a second, not for every line.
  if (reopen || second != dirSecond_) {
    dirSecond_ = second;
    if (::stat(logPath_.c_str(), &st) != 0 && errno == ENOENT) {
      std::error_code ec;
      std::filesystem::create_directories(logPath_, ec);
      restrictLogDirectory(logPath_);
    }
  }
  if (reopen) {
    if (fd_ >= 0) ::close(fd_);
    std::string path = DailyLogFile(logPath_, appName_, entry.time);
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    if (fd_ >= 0) restrictMode(fd_, kLogFileMode);
    fileDate_ = today;
  }
  if (fd_ < 0) return Status::Error("invalid argument");
  if (int err = WriteAll(fd_, line)) return Status::Error(std::strerror(err));
  return Status::OK();
}

Logger::Logger(std::string logPath) : hook_(kLogAppName, std::move(logPath)) {}

void Logger::Log(Entry entry) {
  if (entry.level > threshold_) return;
  std::string line = formatter_.Format(entry);
  Status st = hook_.Fire(entry, line);
  std::lock_guard<std::mutex> lock(stderrMu());
  // Standard error is the last resort: a failed write there has nowhere to be reported.
  if (!st.ok()) (void)WriteAll(2, fmt::format("Failed to fire hook: {}\n", st.message()));
  (void)WriteAll(2, line);
}

void LogInit() {
  Location& loc = GetLocation();
  loc.Init();
  restrictLogDirectory(loc.GetLogDirectory());
  static Logger* logger = new Logger(loc.GetLogDirectory());
  g_logger.store(logger);
}

Logger* GetLogger() { return g_logger.load(); }

Logger* SetLoggerForTesting(Logger* logger) { return g_logger.exchange(logger); }

void WriteStdout(std::string_view text) {
  std::lock_guard<std::mutex> lock(stdoutMu());
  (void)WriteAll(1, text);
}

void WriteStderr(std::string_view text) {
  std::lock_guard<std::mutex> lock(stderrMu());
  (void)WriteAll(2, text);
}

void ConsoleRaw(std::string_view text) { WriteStdout(text); }

void PlainLog(std::string_view message) {
  std::tm tm = localTm(Now());
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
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
