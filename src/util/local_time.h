// Local calendar dates and times as the agent writes them: in log lines, file names, the status
// page and the access lines. Callers pass the moment, normally util::Now(), the clock tests set.
// The breakdown of the last second asked for is kept per thread: a busy listener asks several
// times a request, all within the same second.
//
//   util::FormatDateTime(util::Now());               // "2025-03-01 09:15:07"
//   util::AppendDateTime(t, '/', " - ", line);       // "2025/03/01 - 09:15:07"
//   util::LocalDate(t);                              // "2025-03-01"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace util {

// "YYYY-MM-DD" of t.
std::string LocalDate(std::chrono::system_clock::time_point t);
// The local day of t as the number YYYYMMDD, for comparing days without making text.
int LocalDay(std::chrono::system_clock::time_point t);

// Local time as "YYYY-MM-DD hh:mm:ss".
std::string FormatDateTime(std::chrono::system_clock::time_point t);
// The same text appended to out: a line being built needs no copy of it.
void AppendDateTime(std::chrono::system_clock::time_point t, std::string& out);
// The same with the date's parts joined by dateSep and between the date and the time.
void AppendDateTime(std::chrono::system_clock::time_point t, char dateSep, std::string_view between,
                    std::string& out);

}  // namespace util
