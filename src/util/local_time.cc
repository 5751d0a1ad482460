#include "util/local_time.h"

#include <charconv>
#include <ctime>

namespace util {

namespace {

// localtime_r reads the zone rules only once (tzset picks up a change), so the zone globals tzset
// sets are part of the key.
struct TmCache {
  std::time_t tt = 0;
  long zone = 0;
  int daylight = 0;
  const char* names[2] = {nullptr, nullptr};
  bool valid = false;
  std::tm tm{};
  std::string text;  // "YYYY-MM-DD hh:mm:ss" of tm, made when first asked for
};

thread_local TmCache t_tmCache;

const std::tm& localTm(std::chrono::system_clock::time_point t) {
  TmCache& cache = t_tmCache;
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  if (!cache.valid || cache.tt != tt || cache.zone != ::timezone || cache.daylight != ::daylight ||
      cache.names[0] != ::tzname[0] || cache.names[1] != ::tzname[1]) {
    std::tm tm{};
    localtime_r(&tt, &tm);  // may run tzset's first reading of the zone: key taken after it
    cache.tm = tm;
    cache.text.clear();
    cache.tt = tt;
    cache.zone = ::timezone;
    cache.daylight = ::daylight;
    cache.names[0] = ::tzname[0];
    cache.names[1] = ::tzname[1];
    cache.valid = true;
  }
  return cache.tm;
}

// v zero-padded to width digits (a wider v whole). Written by hand: every log line passes here.
void appendNumber(int v, int width, std::string& out) {
  char digits[16];
  char* end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  for (int n = static_cast<int>(end - digits); n < width; ++n) out += '0';
  out.append(digits, end);
}

void appendDate(const std::tm& tm, char sep, std::string& out) {
  appendNumber(tm.tm_year + 1900, 4, out);
  out += sep;
  appendNumber(tm.tm_mon + 1, 2, out);
  out += sep;
  appendNumber(tm.tm_mday, 2, out);
}

void appendTime(const std::tm& tm, std::string& out) {
  appendNumber(tm.tm_hour, 2, out);
  out += ':';
  appendNumber(tm.tm_min, 2, out);
  out += ':';
  appendNumber(tm.tm_sec, 2, out);
}

// The text of a second is made once: every line and access line of that second reuses it.
const std::string& dateTimeText(std::chrono::system_clock::time_point t) {
  const std::tm& tm = localTm(t);
  std::string& text = t_tmCache.text;
  if (text.empty()) {
    appendDate(tm, '-', text);
    text += ' ';
    appendTime(tm, text);
  }
  return text;
}

}  // namespace

std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::string out;
  appendDate(localTm(t), '-', out);
  return out;
}

int LocalDay(std::chrono::system_clock::time_point t) {
  const std::tm& tm = localTm(t);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

std::string FormatDateTime(std::chrono::system_clock::time_point t) { return dateTimeText(t); }

void AppendDateTime(std::chrono::system_clock::time_point t, std::string& out) {
  out += dateTimeText(t);
}

void AppendDateTime(std::chrono::system_clock::time_point t, char dateSep, std::string_view between,
                    std::string& out) {
  const std::tm& tm = localTm(t);
  appendDate(tm, dateSep, out);
  out += between;
  appendTime(tm, out);
}

}  // namespace util
