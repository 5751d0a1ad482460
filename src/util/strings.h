// Small text rules shared by every package.
//
//   if (util::StringIsNullOrEmpty(cfg->RegisterUrl)) return;
//   std::string base = util::BaseAddress("http://h/x?a=1");  // "http://h/x"
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace util {

// True for an empty text or one of white space only. White space is Unicode's: the ASCII blanks
// and control spaces plus characters such as U+00A0 and the ideographic space U+3000.
bool StringIsNullOrEmpty(std::string_view s);

// The text with white space (as above) removed at both ends.
std::string TrimSpace(std::string_view s);

// True when the address begins with the four letters "http", compared exactly ("HTTP" does not
// pass).
bool HasHttpPrefix(std::string_view address);

// The base address of a platform address: everything before the first "?", or the whole text.
std::string BaseAddress(std::string_view address);

// The ASCII letter in lower case; any other byte as it is.
inline char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the texts are equal ignoring the case of ASCII letters.
// Inline: header names are compared this way several times per request.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The value of one hexadecimal digit (either letter case), or -1 for any other byte.
int HexDigitValue(char c);

// The code unit of a JSON "\uXXXX" escape at s[i], or -1 when there is none.
int EscapedUnit(std::string_view s, size_t i);

// The text with ASCII letters in lower case; other bytes unchanged.
std::string ToLowerAscii(std::string_view s);

// Splits at every occurrence of sep; empty pieces are kept and nothing is trimmed.
std::vector<std::string> SplitAll(std::string_view s, char sep);

// Parses a signed 64-bit decimal integer: optional "+" or "-", then digits only.
// Returns false for anything else, including values outside the 64-bit range.
bool ParseInt64(std::string_view s, long long* out);

// Like ParseInt64 but never fails: malformed text gives 0, out-of-range values clamp to the limits.
long long ParseInt64Clamped(std::string_view s);

// Replaces control characters (and DEL) with their \xNN form so a value cannot break a log line.
std::string EscapeControl(std::string_view s);

// Appends s to out escaped as EscapeControl does; out is any buffer with append(first, last), such
// as std::string or fmt::memory_buffer. Runs without control characters are copied whole.
template <class Buffer>
void AppendEscapedControl(std::string_view s, Buffer& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (const char* p = run; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != 0x7f) continue;
    out.append(run, p);
    const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xf]};
    out.append(escaped, escaped + 4);
    run = p + 1;
  }
  out.append(run, end);
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// How much of one outside value (a body, a platform answer, a URL, a header, a broker message) a
// log line shows: its escaped form up to this many bytes. Without a bound one request could write
// megabytes to the daily file and to standard error.
inline constexpr size_t kLogValueBytes = 1024;

// Appends s escaped as AppendEscapedControl does. When the escaped text would pass
// kLogValueBytes it ends before the first character or escape that does not fit whole, followed
// by the value's full length: "…(24117 bytes)". A value that fits is appended unchanged.
//
//   LOG_INFO("> {}", util::LogValue(body));
void AppendLogValue(std::string_view s, std::string& out);
// The same for a value that comes in pieces (a path and its query), bounded as their whole.
void AppendLogValue(std::initializer_list<std::string_view> pieces, std::string& out);
std::string LogValue(std::string_view s);

}  // namespace util
