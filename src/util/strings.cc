#include "util/strings.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include <fmt/format.h>

namespace util {

namespace {

// The UTF-8 forms of the Unicode White_Space characters beyond ASCII: NEL, NO-BREAK SPACE,
// OGHAM SPACE MARK, EN QUAD..HAIR SPACE, LINE and PARAGRAPH SEPARATOR, NARROW NO-BREAK SPACE,
// MEDIUM MATHEMATICAL SPACE and IDEOGRAPHIC SPACE (typed by Chinese input methods).
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the white space character at the start of s, 0 when there is none.
size_t spacePrefix(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s[0])) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.substr(0, w.size()) == w) return w.size();
  }
  return 0;
}

// Length of the white space character at the end of s, 0 when there is none.
size_t spaceSuffix(std::string_view s) {
  if (s.empty()) return 0;
  if (isAsciiSpace(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.size() >= w.size() && s.substr(s.size() - w.size()) == w) return w.size();
  }
  return 0;
}

}  // namespace

bool StringIsNullOrEmpty(std::string_view s) {
  while (!s.empty()) {
    size_t n = spacePrefix(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string TrimSpace(std::string_view s) {
  for (size_t n; (n = spacePrefix(s)) > 0;) s.remove_prefix(n);
  for (size_t n; (n = spaceSuffix(s)) > 0;) s.remove_suffix(n);
  return std::string(s);
}

bool HasHttpPrefix(std::string_view address) { return address.substr(0, 4) == "http"; }

std::string BaseAddress(std::string_view address) {
  return std::string(address.substr(0, address.find('?')));
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int EscapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexDigitValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = LowerAscii(ch);
  return out;
}

std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

namespace {
// Returns 0 on success, 1 on malformed text, 2 on overflow (value clamped).
int parseInternal(std::string_view s, long long* out) {
  *out = 0;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return 1;
  unsigned long long limit = neg ? static_cast<unsigned long long>(LLONG_MAX) + 1ULL
                                 : static_cast<unsigned long long>(LLONG_MAX);
  unsigned long long v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 1;
    unsigned d = static_cast<unsigned>(s[i] - '0');
    if (!overflow && (v > (limit - d) / 10)) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) {
    *out = neg ? LLONG_MIN : LLONG_MAX;
    return 2;
  }
  if (neg) {
    *out = (v == static_cast<unsigned long long>(LLONG_MAX) + 1ULL) ? LLONG_MIN
                                                                    : -static_cast<long long>(v);
  } else {
    *out = static_cast<long long>(v);
  }
  return 0;
}
}  // namespace

bool ParseInt64(std::string_view s, long long* out) {
  long long v;
  if (parseInternal(s, &v) != 0) return false;
  *out = v;
  return true;
}

long long ParseInt64Clamped(std::string_view s) {
  long long v;
  int rc = parseInternal(s, &v);
  return rc == 1 ? 0 : v;
}

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

void AppendLogValue(std::initializer_list<std::string_view> pieces, std::string& out) {
  size_t total = 0;
  for (std::string_view s : pieces) total += s.size();
  // Escaping at most quadruples a byte: a value this short fits whatever it holds.
  if (total * 4 <= kLogValueBytes) {
    for (std::string_view s : pieces) AppendEscapedControl(s, out);
    return;
  }
  // Cut while escaping, a character or an escape at a time: cut after escaping, a "\x0a" the
  // value held could not be told from one made here; cut before, the escaped text could grow to
  // four times the bound.
  size_t budget = kLogValueBytes;
  for (std::string_view s : pieces) {
    size_t i = 0;
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      size_t in = 1, shown = 1;
      if (c < 0x20 || c == 0x7f) {
        shown = 4;
      } else if (c >= 0x80) {
        // A byte that starts no character is a unit of its own, shown as it is.
        in = shown = std::max<size_t>(Utf8SequenceLength(s, i), 1);
      }
      if (shown > budget) {
        out += fmt::format("…({} bytes)", total);
        return;
      }
      AppendEscapedControl(s.substr(i, in), out);
      budget -= shown;
      i += in;
    }
  }
}

void AppendLogValue(std::string_view s, std::string& out) { AppendLogValue({s}, out); }

std::string LogValue(std::string_view s) {
  std::string out;
  AppendLogValue(s, out);
  return out;
}

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedControl(s, out);
  return out;
}

}  // namespace util
