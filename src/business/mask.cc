#include "business/mask.h"

#include "util/strings.h"

namespace business {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Index just past the string literal that opens at i (text[i] == '"'); the end of the text when
// the literal is never closed.
size_t stringEnd(std::string_view text, size_t i) {
  for (size_t p = i + 1; p < text.size(); ++p) {
    if (text[p] == '\\') {
      ++p;
    } else if (text[p] == '"') {
      return p + 1;
    }
  }
  return text.size();
}

// Index just past the JSON value that starts at i.
size_t valueEnd(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  char c = text[i];
  if (c == '"') return stringEnd(text, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t p = i; p < text.size(); ++p) {
      char d = text[p];
      if (d == '"') {
        p = stringEnd(text, p) - 1;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return p + 1;
      }
    }
    return text.size();
  }
  size_t p = i;
  while (p < text.size() && text[p] != ',' && text[p] != '}' && text[p] != ']' &&
         !isSpace(text[p])) {
    ++p;
  }
  return p;
}

// Whether the string literal (quotes included) decodes to key, ignoring ASCII letter case.
bool literalIs(std::string_view literal, std::string_view key) {
  if (literal.size() < 2 || literal.back() != '"') return false;
  std::string decoded;
  for (size_t p = 1; p + 1 < literal.size(); ++p) {
    char c = literal[p];
    if (c != '\\') {
      decoded += c;
      continue;
    }
    if (++p + 1 >= literal.size()) return false;
    char e = literal[p];
    if (e == 'u') {
      int v = util::EscapedUnit(literal, p - 1);
      if (v < 0 || v >= 0x80) return false;  // the keys masked here are ASCII
      decoded += static_cast<char>(v);
      p += 4;
    } else {
      decoded += e;  // \" \\ \/ and the letter escapes never form an ASCII letter of a key
    }
  }
  return util::EqualFoldAscii(decoded, key);
}

}  // namespace

std::string maskKeyValues(std::string_view text, std::string_view key) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '"') {
      out += text[i++];
      continue;
    }
    size_t end = stringEnd(text, i);
    std::string_view literal = text.substr(i, end - i);
    out.append(literal);
    size_t colon = end;
    while (colon < text.size() && isSpace(text[colon])) ++colon;
    if (colon >= text.size() || text[colon] != ':' || !literalIs(literal, key)) {
      i = end;
      continue;
    }
    size_t value = colon + 1;
    while (value < text.size() && isSpace(text[value])) ++value;
    out.append(text.substr(end, value - end));
    if (value >= text.size()) break;  // a key cut off before its value
    out += '"';
    out += kMasked;
    out += '"';
    i = valueEnd(text, value);
  }
  return out;
}

}  // namespace business
