// The logger, its line layout and daily file, and the two plain output channels.
#include "util/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/scoped_override.h"
#include "support/support.h"
#include "util/testing.h"

namespace util {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using Clock = std::chrono::system_clock;

// Every entry of these tests happens on one fixed day, so no test races midnight.
const Clock::time_point kToday = testsupport::LocalTime(2025, 3, 1, 12, 0, 0, 0);
// The local date of kToday in the form daily file names use. The two must change together, or
// DayFile(today()) names a file that entries stamped kToday do not go to.
const char* const kTodayDate = "2025-03-01";

// The fixed file and line give every expected layout the same "handlers.cc:42"; the directories in
// the path are there to show that they are left out of the line. The time also decides which daily
// file an entry goes to, so a test picks the file by passing another one.
Entry entry(int level, std::string message, Clock::time_point t = kToday) {
  Entry e;
  e.time = t;
  e.level = level;
  e.message = std::move(message);
  e.file = "/src/agent/handlers.cc";
  e.line = 42;
  return e;
}

std::string today() { return kTodayDate; }

// Two spaces stand between time, place and level. Fields keep the order they were added in and are
// joined by a comma without a space. A level outside the named ones, such as 7 or -1, still gives
// a full line, marked UNKNOWN.
TEST(LogFormatterTest, LineLayoutByteForByte) {
  Clock::time_point t = testsupport::LocalTime(2025, 3, 1, 9, 5, 7, 123);
  struct Case {
    int level;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  } cases[] = {
      {kInfo, {}, "2025-03-01 09:05:07.123  handlers.cc:42  INFO - hello world\n"},
      {kPanic, {}, "2025-03-01 09:05:07.123  handlers.cc:42  PANIC - hello world\n"},
      {kFatal, {}, "2025-03-01 09:05:07.123  handlers.cc:42  FATAL - hello world\n"},
      {kError, {}, "2025-03-01 09:05:07.123  handlers.cc:42  ERROR - hello world\n"},
      {kWarning, {}, "2025-03-01 09:05:07.123  handlers.cc:42  WARNING - hello world\n"},
      {kDebug, {}, "2025-03-01 09:05:07.123  handlers.cc:42  DEBUG - hello world\n"},
      {kTrace, {}, "2025-03-01 09:05:07.123  handlers.cc:42  TRACE - hello world\n"},
      {7, {}, "2025-03-01 09:05:07.123  handlers.cc:42  UNKNOWN - hello world\n"},
      {-1, {}, "2025-03-01 09:05:07.123  handlers.cc:42  UNKNOWN - hello world\n"},
      {kInfo,
       {{"room", "A1"}},
       "2025-03-01 09:05:07.123  handlers.cc:42  INFO - [room = A1] hello world\n"},
      {kError,
       {{"room", "A1"}, {"n", "3"}},
       "2025-03-01 09:05:07.123  handlers.cc:42  ERROR - [room = A1,n = 3] hello world\n"},
  };
  for (const auto& c : cases) {
    Entry e = entry(c.level, "hello world", t);
    e.fields = c.fields;
    EXPECT_EQ(LogFormatter().Format(e), c.want);
  }
}

// Control bytes, DEL included, become \x and two lower-case hex digits, while UTF-8 text and
// backslashes pass unchanged. The escape therefore cannot be undone: a message that already holds
// the four characters \x0a looks just like an escaped line break. Field keys and values are
// treated the same way as the message.
TEST(LogFormatterTest, OutsideTextCannotEndTheLineOrForgeTheNext) {
  Clock::time_point t = testsupport::LocalTime(2025, 3, 1, 9, 5, 7, 123);
  const std::string head = "2025-03-01 09:05:07.123  handlers.cc:42  INFO - ";
  struct Case {
    // A std::string and not a C string, so that the NUL case keeps its full length: 3 + 1 + 6 = 10
    // bytes. As a plain literal it would end after "nul".
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;  // after the head
  } cases[] = {
      {"ok\r\n2025-03-01 09:05:08.000  main.cc:1  INFO - 更新成功",
       {},
       "ok\\x0d\\x0a2025-03-01 09:05:08.000  main.cc:1  INFO - 更新成功\n"},
      {"tab\there, bell\a, esc\x1b[31m, del\x7f",
       {},
       "tab\\x09here, bell\\x07, esc\\x1b[31m, del\\x7f\n"},
      {"ends with a break\n", {}, "ends with a break\\x0a\n"},
      {std::string("nul\0inside", 10), {}, "nul\\x00inside\n"},
      {"评标室 <b>&amp;</b> \\x0a stays", {}, "评标室 <b>&amp;</b> \\x0a stays\n"},
      {"m", {{"k\n", "v\r"}}, "[k\\x0a = v\\x0d] m\n"},
  };
  for (const auto& c : cases) {
    Entry e = entry(kInfo, c.message, t);
    e.fields = c.fields;
    EXPECT_EQ(LogFormatter().Format(e), head + c.want) << c.message;
  }
  // A line the agent composes itself (the access line's colours) is written as it is.
  Entry own = entry(kInfo, "|\033[42m 200 \033[0m|", t);
  own.verbatim = true;
  // Without verbatim the two ESC bytes would come out as \x1b, as in the cases above. The closing
  // line break is added either way.
  EXPECT_EQ(LogFormatter().Format(own), head + "|\033[42m 200 \033[0m|\n");
}

TEST(LogFormatterTest, TimeIsZeroPaddedWithTruncatedMilliseconds) {
  // 9999 microseconds are 9.999 ms and print as .009; rounding would give .010. The empty message
  // leaves the separator's trailing space in place.
  Entry e = entry(kInfo, "",
                  testsupport::LocalTime(2024, 1, 2, 3, 4, 5, 0) + std::chrono::microseconds(9999));
  e.file = "main.cc";  // no directory
  e.line = 7;
  EXPECT_EQ(LogFormatter().Format(e), "2024-01-02 03:04:05.009  main.cc:7  INFO - \n");
}

// Puts a logger on a fresh temporary directory behind the LOG_ macros for the length of one test.
// Tests either call logger_.Log with an entry that carries its own time, or use the macros, whose
// entries take their time from the test clock.
class LoggerTest : public ::testing::Test {
 protected:
  LoggerTest() : logDir_(dir_ / "logs"), logger_(logDir_) {
    previous_ = SetLoggerForTesting(&logger_);
    SetClockForTesting([] { return kToday; });  // the macros stamp entries with the clock
  }
  ~LoggerTest() override {
    // This body runs before the members are destroyed, so the macros stop using logger_ while it
    // is still alive.
    SetLoggerForTesting(previous_);
    SetClockForTesting(nullptr);
  }
  std::string DayFile(const std::string& date) const { return logDir_ + "/log_" + date + ".log"; }

  // The declaration order matters: logDir_ is built from dir_ and logger_ from logDir_.
  // Destruction runs the other way, so the logger is gone before its directory.
  TempDir dir_;
  std::string logDir_;
  Logger logger_;
  Logger* previous_ = nullptr;
};

TEST_F(LoggerTest, TraceIsDroppedDebugReachesBothOutputs) {
  testsupport::OutputCapture cap;
  logger_.Log(entry(kTrace, "trace line"));
  EXPECT_FALSE(std::filesystem::exists(logDir_));  // dropped before the hook opens anything
  logger_.Log(entry(kDebug, "debug line"));
  cap.Stop();
  std::string line = cap.err();
  // The pattern checks the line once, on standard error; the comparison after it then holds the
  // daily file to the very same bytes.
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\S+ \S+  handlers\.cc:42  DEBUG - debug line\n)")))
      << line;
  EXPECT_EQ(ReadFile(DayFile(today())), line);
}

TEST_F(LoggerTest, MacrosReportTheCallingStatement) {
  testsupport::OutputCapture cap;
  // The LOG_ERROR must stay on the very next line. Even a blank line or a comment between the two
  // would make __LINE__ + 1 point at the wrong statement.
  int line = __LINE__ + 1;
  LOG_ERROR("Error shutdown:{}", "exit status 1");
  cap.Stop();
  EXPECT_NE(cap.err().find("  log_test.cc:" + std::to_string(line) +
                           "  ERROR - Error shutdown:exit status 1\n"),
            std::string::npos)
      << cap.err();
}

TEST_F(LoggerTest, FirstEntryOfANewDayMovesToThatDaysFile) {
  testsupport::OutputCapture cap;
  // The two clock settings are 2 ms apart across midnight. The file is chosen by the entry's
  // stamped time, so moving the clock is enough to change files.
  SetClockForTesting([] { return testsupport::LocalTime(2024, 12, 31, 23, 59, 59, 999); });
  LOG_INFO("last of the year");
  SetClockForTesting([] { return testsupport::LocalTime(2025, 1, 1, 0, 0, 0, 1); });
  LOG_INFO("first of the year");
  LOG_INFO("second of the year");
  cap.Stop();
  std::string old_day = ReadFile(DayFile("2024-12-31"));
  std::string new_day = ReadFile(DayFile("2025-01-01"));
  EXPECT_TRUE(std::regex_match(
      old_day,
      std::regex(R"(2024-12-31 23:59:59\.999  log_test\.cc:\d+  INFO - last of the year\n)")))
      << old_day;
  EXPECT_TRUE(std::regex_match(
      new_day,
      std::regex(R"(2025-01-01 00:00:00\.001  log_test\.cc:\d+  INFO - first of the year\n)"
                 R"(2025-01-01 00:00:00\.001  log_test\.cc:\d+  INFO - second of the year\n)")))
      << new_day;
  // Standard error is not split by day: it holds both files' lines, in the order they were logged.
  EXPECT_EQ(cap.err(), old_day + new_day);
}

// The log directory may be the worker's while the monitor writes into it too: what stands in the
// daily file's place is written only when it is that file.
TEST_F(LoggerTest, WhatIsNotAPlainSingleNamedFileInTheDailyFilesPlaceIsNotWritten) {
  const std::string outside = dir_ / "outside";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"link", [&](const std::string& p) { std::filesystem::create_symlink(outside, p); }},
      {"second name", [&](const std::string& p) { std::filesystem::create_hard_link(outside, p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  int day = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::WriteFile(outside, "outside\n");
    testsupport::MakeDirs(logDir_);
    const auto when = testsupport::LocalTime(2025, 3, day++, 12, 0, 0);
    std::string date = fmt::format("2025-03-{:02}", day - 1);
    c.make(DayFile(date));
    SetClockForTesting([when] { return when; });
    testsupport::OutputCapture cap;
    LOG_INFO("a line");
    cap.Stop();
    EXPECT_NE(cap.err().find("INFO - a line\n"), std::string::npos);
    EXPECT_NE(cap.err().find("Log file not written: open " + DayFile(date)), std::string::npos)
        << cap.err();
    EXPECT_EQ(ReadFile(outside), "outside\n");
  }
}

TEST_F(LoggerTest, DailyFileIsAppendedNotTruncated) {
  testsupport::WriteFile(DayFile(today()), "earlier run\n");
  testsupport::OutputCapture cap;
  logger_.Log(entry(kInfo, "this run"));
  cap.Stop();
  std::string content = ReadFile(DayFile(today()));
  // A reverse search limited to position 0 can match only at the start, so this tests for a
  // prefix.
  EXPECT_EQ(content.rfind("earlier run\n", 0), 0u);
  EXPECT_NE(content.find("INFO - this run\n"), std::string::npos);
}

TEST_F(LoggerTest, LogDirectoryAndFilesAreKeptFromOtherUsersWhateverTheUmask) {
  // The umask is cleared so that only the agent's own code can account for the modes below.
  mode_t old = ::umask(0);
  // A failed lstat yields 07777, which equals none of the expected modes, so a missing path fails
  // the check instead of passing unnoticed. The mask also takes in the set-id and sticky bits,
  // which must be clear too.
  auto modeOf = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  };
  testsupport::OutputCapture cap;
  logger_.Log(entry(kInfo, "x"));
  EXPECT_EQ(modeOf(logDir_), 0750u);
  EXPECT_EQ(modeOf(DayFile(today())), 0640u);

  // A file of an older version (0644) is tightened when opened, and one kept tighter stays so.
  struct Case {
    // The results fit before & 0640: 0666 and 0644 both lose bits and become 0640, while 0600
    // gains no group read.
    mode_t before, after;
  } cases[] = {{0666, 0640}, {0644, 0640}, {0640, 0640}, {0600, 0600}};
  for (const auto& c : cases) {
    // The day's file is opened afresh at each change of day.
    logger_.Log(entry(kInfo, "other day", testsupport::LocalTime(2031, 1, 1, 12, 0, 0, 0)));
    // The mode is changed while the logger is on the 2031 file, so the next entry for today has to
    // open this file again and meet the altered mode.
    ASSERT_EQ(::chmod(DayFile(today()).c_str(), c.before), 0);
    logger_.Log(entry(kInfo, "today"));
    EXPECT_EQ(modeOf(DayFile(today())), c.after) << std::oct << c.before;
  }

  // A directory removed while running is made again the same way.
  std::filesystem::remove_all(logDir_);
  // The loop's last entry was also for today, so here the logger has to notice the loss without a
  // change of day. The umask is still 0 at this point, so the modes checked below come from the
  // logger alone.
  logger_.Log(entry(kInfo, "after removal"));
  cap.Stop();
  ::umask(old);
  EXPECT_EQ(modeOf(logDir_), 0750u);
  EXPECT_EQ(modeOf(DayFile(today())), 0640u);
}

// Every line still reaches standard error; the failure is told with the file and the cause, the
// first time and then at most once a minute of entry time.
TEST_F(LoggerTest, LogDirectoryThatIsAFileFailsEveryEntryButKeepsStandardError) {
  // A regular file where the directory should be makes every open below it fail with "not a
  // directory", and unlike a permission failure this also holds for root.
  testsupport::WriteFile(logDir_, "not a directory");
  testsupport::OutputCapture cap;
  Entry a = entry(kInfo, "first");
  // The minute runs from the last notice, not from the last failure. The entry at 59 s is silent;
  // the one at 61 s is told, though it comes only 2 s after the failure before it.
  Entry b = entry(kError, "second", kToday + std::chrono::seconds(59));
  Entry c = entry(kInfo, "third", kToday + std::chrono::seconds(61));
  logger_.Log(a);
  logger_.Log(b);
  logger_.Log(c);
  cap.Stop();
  const std::string told = "Log file not written: open " + DayFile(today()) +
                           ": not a directory (told at most once a minute)\n";
  // A notice comes just before the line that could not be written to the file, and the second
  // entry has none.
  EXPECT_EQ(cap.err(), told + LogFormatter().Format(a) + LogFormatter().Format(b) + told +
                           LogFormatter().Format(c));
  EXPECT_EQ(ReadFile(logDir_), "not a directory");
}

TEST_F(LoggerTest, DeletedLogDirectoryIsRecreatedAndWrittenAgain) {
  testsupport::OutputCapture cap;
  logger_.Log(entry(kInfo, "before"));
  std::filesystem::remove_all(logDir_);
  logger_.Log(entry(kInfo, "after"));
  cap.Stop();
  EXPECT_EQ(cap.err().find("Log file not written"), std::string::npos) << cap.err();
  ASSERT_TRUE(std::filesystem::is_directory(logDir_));
  // The line lands in a file that can be read, not in the unlinked one that is still open.
  std::string content = ReadFile(DayFile(today()));
  // The first line went away with the deleted file; the new file starts empty and does not get it
  // back.
  EXPECT_EQ(content.find("before"), std::string::npos);
  EXPECT_NE(content.find("INFO - after\n"), std::string::npos) << content;
}

// While the log's file system is short of the reserve the daily file receives nothing and
// standard error everything; the first write once there is room again says how many lines the
// file lacks. Free space is asked once a second of entry time, not for every line.
TEST_F(LoggerTest, BelowTheDiskReserveLinesAreCountedNotWritten) {
  using std::chrono::milliseconds;
  testsupport::OutputCapture cap;
  testsupport::ScopedOverride space(SetAvailableDiskForTesting, kLogDiskReserveBytes);
  logger_.Log(entry(kInfo, "zero", kToday - std::chrono::seconds(1)));
  const std::string before = ReadFile(DayFile(today()));
  space.Set(kLogDiskReserveBytes - 1);
  logger_.Log(entry(kInfo, "one"));
  {
    // A gathering thread's lines go out in one write: each of them counts.
    LineGathering gather([] {});
    SetClockForTesting([] { return kToday + milliseconds(500); });
    LOG_INFO("two");
    LOG_INFO("three");
  }
  space.Set(kLogDiskReserveBytes);
  logger_.Log(entry(kInfo, "four", kToday + milliseconds(900)));
  EXPECT_EQ(ReadFile(DayFile(today())), before);
  logger_.Log(entry(kInfo, "five", kToday + std::chrono::seconds(1)));
  cap.Stop();

  std::string added = ReadFile(DayFile(today())).substr(before.size());
  EXPECT_EQ(added.rfind("2025-03-01 12:00:01.000  log.cc:", 0), 0u) << added;
  EXPECT_NE(
      added.find("  WARNING - 磁盘空闲空间已恢复；不足 256 MiB 期间有 4 行日志未写入日志文件\n"
                 "2025-03-01 12:00:01.000  handlers.cc:42  INFO - five\n"),
      std::string::npos)
      << added;
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 2);
  EXPECT_EQ(cap.CountErr("Log file not written: " + logDir_ +
                         ": less than 256 MiB free, lines only counted (told at most once a "
                         "minute)\n"),
            1)
      << cap.err();
  for (const char* line : {"zero", "one", "two", "three", "four", "five"}) {
    EXPECT_EQ(cap.CountErr(std::string("INFO - ") + line + "\n"), 1) << line;
  }
  EXPECT_EQ(cap.CountErr("磁盘空闲空间"), 0);
}

// Several threads log at once, each either writing every line itself or gathering its lines and
// flushing them a few dozen at a time (past the size a single write is atomic for); standard error
// and the daily file hold every line once, each whole on its own line.
void expectConcurrentLinesWhole(const std::string& dayFile, bool gather) {
  constexpr int kThreads = 6;
  constexpr int kLines = 200;
  // With the padding each line is over 300 bytes, so a flush of 37 lines writes more than 11,000
  // bytes at once.
  const std::string padding(300, 'x');
  testsupport::OutputCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::optional<LineGathering> gathering;
      if (gather) gathering.emplace([] {});
      for (int i = 0; i < kLines; ++i) {
        LOG_INFO("t{} n{} {}", t, i, padding);
        if (gather && i % 37 == 0) FlushGatheredLines();
      }
    });
  }
  // All threads must be finished before the capture stops and the outputs are read; otherwise
  // lines still held by a gathering would be missing.
  for (auto& th : threads) th.join();
  cap.Stop();
  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i)
      want.insert("t" + std::to_string(t) + " n" + std::to_string(i));
  }
  // The whole line has to match with exactly 300 padding characters, so a line that was cut or
  // mixed with another fails.
  const std::regex line_re(R"(\S+ \S+  log_test\.cc:\d+  INFO - (t\d+ n\d+) x{300})");
  for (const std::string& text : {cap.err(), ReadFile(dayFile)}) {
    std::istringstream in(text);
    std::set<std::string> seen;
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
      seen.insert(m[1]);
      ++count;
    }
    // The count and the set work together: with 6 * 200 = 1200 lines expected, the set shows a
    // lost line and the count shows one written twice.
    EXPECT_EQ(count, want.size());
    EXPECT_EQ(seen, want);
  }
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  expectConcurrentLinesWhole(DayFile(today()), /*gather=*/false);
}

TEST_F(LoggerTest, ConcurrentGatheredLinesNeverInterleave) {
  expectConcurrentLinesWhole(DayFile(today()), /*gather=*/true);
}

TEST_F(LoggerTest, AGatheringThreadHoldsItsLinesUntilItFlushes) {
  testsupport::OutputCapture cap;
  std::string file = DayFile(today());
  int wakes = 0;
  {
    // The callback runs when a line is held and none was held before: "first" triggers it, the
    // next two lines do not, and "third" does so again after the flush, which makes 2.
    LineGathering gather([&] { ++wakes; });
    LOG_INFO("first");
    Console("console line");
    LOG_INFO("second");
    EXPECT_EQ(wakes, 1);  // once for the lines held since the last flush
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(cap.err(), "");
    EXPECT_EQ(cap.out(), "");

    // Another thread's line goes out at once, past the held ones.
    std::thread([] { LOG_INFO("other thread"); }).join();
    EXPECT_NE(ReadFile(file).find("INFO - other thread\n"), std::string::npos);

    FlushGatheredLines();
    std::string lines = ReadFile(file);
    // The file follows the order of writing, not of logging: the other thread's line stands first
    // although "first" and "second" were logged before it.
    EXPECT_TRUE(std::regex_match(lines, std::regex(R"(.*INFO - other thread\n)"
                                                   R"(.*INFO - first\n.*INFO - second\n)")))
        << lines;
    EXPECT_EQ(cap.err(), lines);
    // The console line was held in the same gathering as the log lines, yet the flush still sends
    // it to standard output and not to standard error or the file.
    EXPECT_EQ(cap.out(), "console line\n");

    LOG_INFO("third");
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(ReadFile(file), lines);
  }
  // Going away writes what is still held.
  EXPECT_NE(ReadFile(file).find("INFO - third\n"), std::string::npos);
  EXPECT_NE(cap.err().find("INFO - third\n"), std::string::npos);
}

TEST_F(LoggerTest, GatheredLinesOfTwoDaysGoToTheirDaysFiles) {
  testsupport::OutputCapture cap;
  {
    LineGathering gather([] {});
    SetClockForTesting([] { return testsupport::LocalTime(2024, 12, 31, 23, 59, 59, 999); });
    LOG_INFO("last of the year");
    SetClockForTesting([] { return testsupport::LocalTime(2025, 1, 1, 0, 0, 0, 1); });
    LOG_INFO("first of the year");
    LOG_INFO("second of the year");
    // One flush has to spread its lines over two files. The clock already reads 2025 here, so the
    // old year's line reaches its file only because its time was taken when it was logged.
    FlushGatheredLines();
  }
  cap.Stop();
  std::string old_day = ReadFile(DayFile("2024-12-31"));
  std::string new_day = ReadFile(DayFile("2025-01-01"));
  EXPECT_TRUE(std::regex_match(old_day, std::regex(R"([^\n]*INFO - last of the year\n)")))
      << old_day;
  // The match covers the whole file and [^\n]* cannot cross a line break, so an extra or misplaced
  // line fails it.
  EXPECT_TRUE(std::regex_match(new_day, std::regex(R"([^\n]*INFO - first of the year\n)"
                                                   R"([^\n]*INFO - second of the year\n)")))
      << new_day;
  EXPECT_EQ(cap.err(), old_day + new_day);
}

// On a thread that gathers its lines, the ones it holds come out before the fatal one.
TEST(LoggerDeathTest, FatalWritesBothOutputsThenExitsWithOne) {
  struct Case {
    bool gather;
    const char* err;   // standard error, searched for
    const char* file;  // the whole daily file
  } cases[] = {
      {false, "  FATAL - 服务异常 -> boom\n", R"([^\n]*  FATAL - 服务异常 -> boom\n)"},
      {true, "  INFO - held\n.*  FATAL - 服务异常 -> boom\n",
       R"([^\n]*  INFO - held\n[^\n]*  FATAL - 服务异常 -> boom\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gather ? "gathering" : "not gathering");
    TempDir dir;
    std::string log_dir = dir / "logs";
    // The statement runs in a child process, so the logger and clock set there do not touch this
    // one. The daily file it writes under dir remains and is read below.
    EXPECT_EXIT(
        {
          static Logger logger(log_dir);
          SetLoggerForTesting(&logger);
          SetClockForTesting([] { return kToday; });
          std::optional<LineGathering> gathering;
          if (c.gather) {
            // Exiting the process does not run this local object's destructor, so "held" shows up
            // only if the fatal path writes the held lines itself.
            gathering.emplace([] {});
            LOG_INFO("held");
          }
          LOG_FATAL("服务异常 -> {}", "boom");
        },
        ::testing::ExitedWithCode(1), c.err);
    std::string file = ReadFile(log_dir + "/log_" + today() + ".log");
    EXPECT_TRUE(std::regex_match(file, std::regex(c.file))) << file;
  }
}

TEST(PlainChannelsTest, PlainLogHasADateTimePrefixAndOneLineBreak) {
  // The half second does not show in the output: this prefix stops at whole seconds and uses
  // slashes, unlike the logger's own lines.
  testsupport::ScopedOverride clock(
      SetClockForTesting, [] { return testsupport::LocalTime(2025, 3, 1, 9, 5, 7, 500); });
  testsupport::OutputCapture cap;
  PlainLog("Reconnected");
  PlainLog("ends with break\n");
  cap.Stop();
  EXPECT_EQ(cap.err(), "2025/03/01 09:05:07 Reconnected\n2025/03/01 09:05:07 ends with break\n");
}

TEST(PlainChannelsTest, OutsideTextStaysOnItsLineExceptInConsoleFormats) {
  testsupport::ScopedOverride clock(
      SetClockForTesting, [] { return testsupport::LocalTime(2025, 3, 1, 9, 5, 7, 500); });
  testsupport::OutputCapture cap;
  // Only the break at the very end counts as the line's own; the CR and LF inside the text are
  // escaped.
  PlainLog("reply\r\n2025/03/01 09:05:08 forged\n");
  Console("image:", "a\nb");
  ConsoleRaw("cpu\n50.00%\n");  // a format that supplies its own breaks keeps them
  cap.Stop();
  EXPECT_EQ(cap.err(), "2025/03/01 09:05:07 reply\\x0d\\x0a2025/03/01 09:05:08 forged\n");
  EXPECT_EQ(cap.out(), "image: a\\x0ab\ncpu\n50.00%\n");
}

TEST(PlainChannelsTest, ConsoleLineJoinsOperandsOnStandardOutput) {
  testsupport::OutputCapture cap;
  Console("卸载成功");
  Console("a", 1, "b");
  // ConsoleRaw adds no break of its own, so the expected output has exactly one after "50.00%".
  ConsoleRaw("50.00%\n");
  cap.Stop();
  EXPECT_EQ(cap.out(), "卸载成功\na 1 b\n50.00%\n");
  EXPECT_EQ(cap.err(), "");
}

TEST(PlainChannelsDeathTest, PlainFatalExitsWithOne) {
  // The clock is not fixed here, so the pattern checks only the shape of the date and time. The
  // anchors make it cover all of standard error.
  EXPECT_EXIT(PlainFatal("remove failed"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} remove failed\n$");
}

}  // namespace
}  // namespace util
