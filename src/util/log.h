// The agent's three output channels.
//
//   LOG_INFO("启动web,端口：{}", port);      // Logger: standard error + logs/log_YYYY-MM-DD.log
//   util::Console("卸载成功");               // console line: standard output only
//   util::PlainLog("Reconnected to RabbitMQ"); // plain process log: standard error, date prefixed
//
// Logger lines read "2025-03-01 09:15:07.123  main.cc:42  INFO - message". Each line is written
// whole; the daily file is written before standard error. Control characters in a message (and in
// plain process log and console lines) are written as \xNN, so every entry stays one line. LogInit must run before anything logs.
// LOG_FATAL writes its line and ends the process with status 1.
#pragma once

#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/error.h"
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
  std::string file;  // source path of the statement that logged
  int line = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // The message is a line the agent composed with control characters of its own (the access
  // line's colours), its outside parts already escaped: written as it is.
  bool verbatim = false;
};

class LogFormatter {
 public:
  std::string Format(const Entry& entry) const;
};

// Appends lines to <logPath>/<appName>_YYYY-MM-DD.log, opening lazily, retrying while no file can
// be opened, and moving to a new file at the first entry of a new local day. The day is the
// entry's own time. When the open file has been deleted (with its directory or alone) the next
// entry re-creates the directory and opens a fresh file, so no line goes to an invisible file.
// A missing directory is otherwise looked for once a second (of entry time), not for every line.
// The directory is kept at most 0750 and each file it opens at most 0640, whatever the umask.
class FileHook {
 public:
  FileHook(std::string appName, std::string logPath);
  ~FileHook();
  FileHook(const FileHook&) = delete;
  FileHook& operator=(const FileHook&) = delete;

  std::vector<int> Levels() const;
  // Writes the rendered line; an error value when it could not be written.
  Status Fire(const Entry& entry, const std::string& line);

 private:
  std::string appName_;
  std::string logPath_;
  std::string fileDate_;
  int fd_ = -1;
  std::mutex mu_;
  std::time_t dirSecond_ = -1;  // the second whose line last looked for the directory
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
// The process-wide logger; nullptr before LogInit.
Logger* GetLogger();
// Replaces the process-wide logger (tests); returns the previous one.
Logger* SetLoggerForTesting(Logger* logger);

// Local time as "YYYY-MM-DD hh:mm:ss".
std::string FormatDateTime(std::chrono::system_clock::time_point t);

// The daily log files' name prefix, and the file of one local day: <dir>/<app>_YYYY-MM-DD.log.
inline constexpr const char* kLogAppName = "log";
std::string DailyLogFile(const std::string& dir, const std::string& appName,
                         std::chrono::system_clock::time_point t);

// Writes bytes to a standard stream whole, under the lock of that stream.
void WriteStdout(std::string_view text);
void WriteStderr(std::string_view text);

// Console line: operands joined by single blanks, then a line break, on standard output. It is one
// line whatever the operands hold: control characters in them are escaped as in the logger.
template <class... Args>
void Console(const Args&... args) {
  std::string s;
  bool first = true;
  ((s += (first ? "" : " "), AppendEscapedControl(fmt::format("{}", args), s), first = false),
   ...);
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
#define LOG_FATAL(...)                      \
  do {                                      \
    ORIQ_LOG(::util::kFatal, __VA_ARGS__);  \
    ::util::ExitProcess(1);                 \
  } while (0)
