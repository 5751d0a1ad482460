// The agent's three output channels.
//
//   LOG_INFO("启动web,端口：{}", port);      // Logger: standard error + logs/log_YYYY-MM-DD.log
//   util::Console("卸载成功");               // console line: standard output only
//   util::PlainLog("Reconnected to RabbitMQ"); // plain process log: standard error, date prefixed
//
// Logger lines read "2025-03-01 09:15:07.123  main.cc:42  INFO - message". Each line is written
// whole; the daily file is written before standard error. Control characters in a message (and in
// plain process log and console lines) are written as \xNN, so every entry stays one line. LogInit
// must run before anything logs. LOG_FATAL writes its line and ends the process with status 1.
//
// An event thread may gather its lines (LineGathering): what it writes to the three outputs is held
// and written by FlushGatheredLines as one write per output, which it runs before its loop waits
// again. A busy listener writes several lines a request; written one by one they cost more than
// the request itself. Every other thread's lines go out at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"
#include "util/local_time.h"
#include "util/mutex.h"
#include "util/strings.h"

namespace util {

enum Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Printed name of a level number; "UNKNOWN" outside 0 to 6.
std::string_view LevelName(int level);

struct Entry {
  std::chrono::system_clock::time_point time;
  int level = kInfo;
  std::string message;
  std::string_view file;  // source path of the statement that logged (a literal: never freed)
  int line = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // The message is a line the agent composed with control characters of its own (the access
  // line's colours), its outside parts already escaped: written as it is.
  bool verbatim = false;
};

// Free space the daily file leaves on its file system: below it lines reach standard error only.
inline constexpr uint64_t kLogDiskReserveBytes = uint64_t{256} << 20;

class LogFormatter {
 public:
  std::string Format(const Entry& entry) const;
  // Appends the line to out.
  void FormatTo(const Entry& entry, std::string& out) const;
};

// Appends lines to <logPath>/<appName>_YYYY-MM-DD.log, opening lazily, retrying while no file can
// be opened, and moving to a new file at the first entry of a new local day. The day is the
// entry's own time. When the open file has been deleted (with its directory or alone) the next
// entry re-creates the directory and opens a fresh file, so no line goes to an invisible file.
// A missing directory is otherwise looked for once a second (of entry time), not for every line.
// Whether the open file still has a name is asked of its descriptor once a write (a write carries
// every line an event thread gathered), not of the path.
// The directory is kept at most 0750 and each file it opens at most 0640, whatever the umask.
// While the directory's file system has less than kLogDiskReserveBytes free (asked once a second
// of entry time) lines are counted instead of written, so a flood of requests cannot fill the disk
// the rest of the computer needs; the first line once there is room again gives the count.
class FileHook {
 public:
  FileHook(std::string appName, std::string logPath);
  ~FileHook();
  FileHook(const FileHook&) = delete;
  FileHook& operator=(const FileHook&) = delete;

  std::vector<int> Levels() const;
  // Writes rendered lines of one local day, the first of them stamped time, in one write; an error
  // value naming the file and the cause when they could not be written.
  Status Fire(std::chrono::system_clock::time_point time, std::string_view lines) EXCLUDES(mu_);
  // Whether a failure of Fire at time is to be told on standard error: the first one, then at most
  // one a minute (of entry time). A directory that stays unusable would otherwise put a line of
  // its own before every line the agent writes.
  bool ReportDue(std::chrono::system_clock::time_point time) EXCLUDES(mu_);

 private:
  bool spaceLow() REQUIRES(mu_);
  // Opens the day's file unless it is open already.
  Status openFile(std::chrono::system_clock::time_point time, std::time_t second) REQUIRES(mu_);

  const std::string appName_;
  const std::string logPath_;
  Mutex mu_;
  int fileDay_ GUARDED_BY(mu_) = 0;  // YYYYMMDD of the open file
  int fd_ GUARDED_BY(mu_) = -1;
  std::string filePath_ GUARDED_BY(mu_);  // the file fd_ is, or the one that last failed to open
  int openErrno_ GUARDED_BY(mu_) = 0;     // why that open failed
  // The seconds whose lines last looked for the directory and asked for free space.
  std::time_t dirSecond_ GUARDED_BY(mu_) = -1;
  std::time_t spaceSecond_ GUARDED_BY(mu_) = -1;
  bool spaceLow_ GUARDED_BY(mu_) = false;
  uint64_t droppedLines_ GUARDED_BY(mu_) = 0;  // lines not written while space was low
  std::optional<std::chrono::system_clock::time_point> reportedAt_ GUARDED_BY(mu_);
};

class Logger {
 public:
  explicit Logger(std::string logPath);
  void Log(Entry entry);
  int threshold() const { return threshold_; }

 private:
  LogFormatter formatter_;
  FileHook hook_;
  int threshold_ = kDebug;
};

// Sets up the process-wide logger (the log directory is created when missing).
void LogInit();
// The account that owns the daily files and log directory this process makes from now on (the
// monitor's worker, which writes them too); unset, they are the process's own.
void SetLogFileOwner(uid_t uid, gid_t gid);
// The process-wide logger; nullptr before LogInit.
Logger* GetLogger();

// The daily log files' name prefix, and the file of one local day: <dir>/<app>_YYYY-MM-DD.log.
inline constexpr const char* kLogAppName = "log";
std::string DailyLogFile(const std::string& dir, const std::string& appName,
                         std::chrono::system_clock::time_point t);

// Writes bytes to a standard stream whole, under the lock of that stream (held for the next
// flush on a thread that gathers).
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// While alive, the lines the constructing thread writes (logger, console, plain log, WriteStdout,
// WriteStderr) are held for FlushGatheredLines. wake runs on that thread with the first line held
// after a flush; it must see to it that the thread flushes before it next waits (a loop that
// flushes at the end of every turn needs no wake). The destructor flushes. One per thread, never
// nested.
//
//   util::LineGathering gather([] {});
//   for (;;) { wait_and_handle_events(); util::FlushGatheredLines(); }
class LineGathering {
 public:
  explicit LineGathering(std::function<void()> wake);
  ~LineGathering();
  LineGathering(const LineGathering&) = delete;
  LineGathering& operator=(const LineGathering&) = delete;
};
// Writes what the calling thread holds: the daily file first, then standard error, then standard
// output, one write each. Nothing to do on a thread that does not gather.
void FlushGatheredLines();

// Console line: operands joined by single blanks, then a line break, on standard output. It is one
// line whatever the operands hold: control characters in them are escaped as in the logger.
template <class... Args>
void Console(const Args&... args) {
  std::string s;
  bool first = true;
  ((s += (first ? "" : " "), AppendEscapedControl(fmt::format("{}", args), s), first = false), ...);
  s += '\n';
  WriteStdout(s);
}
// Console text written unchanged: the format supplies its own line breaks, so outside text in it
// must be escaped by the caller (EscapeControl).
void ConsoleRaw(std::string_view text);

// Plain process log: "YYYY/MM/DD hh:mm:ss message" on standard error.
void PlainLog(std::string_view message);
[[noreturn]] void PlainFatal(std::string_view message);

[[noreturn]] void ExitProcess(int status);

namespace internal {
void Emit(int level, const char* file, int line, std::string message, bool verbatim = false);
}  // namespace internal

}  // namespace util

#define ORIQ_LOG(level, ...) \
  ::util::internal::Emit(level, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
#define LOG_INFO(...) ORIQ_LOG(::util::kInfo, __VA_ARGS__)
#define LOG_DEBUG(...) ORIQ_LOG(::util::kDebug, __VA_ARGS__)
#define LOG_WARNING(...) ORIQ_LOG(::util::kWarning, __VA_ARGS__)
#define LOG_ERROR(...) ORIQ_LOG(::util::kError, __VA_ARGS__)
// An info line written as it is: only for text the agent composes itself, every outside part of it
// escaped with util::EscapeControl first.
#define LOG_INFO_VERBATIM(message) \
  ::util::internal::Emit(::util::kInfo, __FILE__, __LINE__, message, /*verbatim=*/true)
#define LOG_FATAL(...)                     \
  do {                                     \
    ORIQ_LOG(::util::kFatal, __VA_ARGS__); \
    ::util::ExitProcess(1);                \
  } while (0)
