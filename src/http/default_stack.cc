#include "http/default_stack.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <exception>
#include <string>
#include <typeinfo>

#include "http/context.h"
#include "util/local_time.h"
#include "util/log.h"
#include "util/seams.h"
#include "util/strings.h"

namespace http::internal {

namespace {

// text padded with blanks to width (ASCII: the fields padded here are addresses and methods).
void appendPadded(std::string& line, std::string_view text, size_t width, bool right) {
  size_t pad = text.size() < width ? width - text.size() : 0;
  if (right) line.append(pad, ' ');
  line += text;
  if (!right) line.append(pad, ' ');
}

}  // namespace

void RequestLogger(Context& c) {
  auto start = std::chrono::steady_clock::now();
  c.Next();
  long long tookNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count();
  // [HTTP] 2006/01/02 - 15:04:05 | 200 |      0.123ms |       127.0.0.1 | GET     "/path?query"
  // Built by appending into one buffer: one line per request.
  std::string line;
  line.reserve(96 + c.Path().size() + c.RawQuery().size());
  line += "[HTTP] ";
  util::AppendDateTime(util::Now(), '/', " - ", line);
  line += " | ";
  char digits[24];
  appendPadded(
      line,
      std::string_view(
          digits,
          static_cast<size_t>(
              std::to_chars(digits, digits + sizeof digits, c.ResponseStatus()).ptr - digits)),
      3, true);
  line += " | ";
  // Milliseconds with three decimals, rounded to the nearest microsecond.
  long long micros = (tookNs + 500) / 1000;
  char* end = std::to_chars(digits, digits + sizeof digits, micros / 1000).ptr;
  *end++ = '.';
  long long frac = micros % 1000;
  *end++ = static_cast<char>('0' + frac / 100);
  *end++ = static_cast<char>('0' + frac / 10 % 10);
  *end++ = static_cast<char>('0' + frac % 10);
  appendPadded(line, std::string_view(digits, static_cast<size_t>(end - digits)), 10, true);
  line += "ms | ";
  appendPadded(line, c.ClientIP(), 15, true);
  line += " | ";
  std::string method = util::LogValue(c.Method());
  appendPadded(line, method, 7, false);
  line += " \"";
  util::AppendLogValue({c.Path(), c.RawQuery().empty() ? "" : "?", c.RawQuery()}, line);
  line += "\"\n";
  util::WriteStdout(line);
}

void Recovery(Context& c) {
  std::string what;
  try {
    c.Next();
    return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    what = fmt::format("{}: {}", abi::__cxa_current_exception_type()->name(), e.what());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    what = t != nullptr ? t->name() : "unknown exception";
  }
  util::WriteStderr(fmt::format("\n[Recovery] {} panic recovered:\n{} {}\n{}\n\n",
                                util::FormatDateTime(util::Now()), util::LogValue(c.Method()),
                                util::LogValue(c.RequestURI()), util::LogValue(what)));
  static_cast<ContextImpl&>(c).ReplaceWithFailure();
}

}  // namespace http::internal
