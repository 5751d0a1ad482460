#include "util/strings.h"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(WhiteSpaceTest, NullOrEmptyAndTrim) {
  struct Case {
    std::string in;
    bool blank;
    std::string trimmed;
  } cases[] = {
      {"", true, ""},
      {" \t\r\n\v\f", true, ""},
      {"\xE3\x80\x80", true, ""},  // ideographic space
      {"\xC2\xA0\xC2\x85\xE2\x80\xA8\xE2\x80\x8A", true, ""},
      {"a", false, "a"},
      {" \xE3\x80\x80http://h/ \n", false, "http://h/"},
      {"a b", false, "a b"},
      {"\xE3\x80\x80x\xE3\x80\x80", false, "x"},
      {"\xE3\x80", false, "\xE3\x80"},  // cut-short bytes are not space
      {"\x80 ", false, "\x80"},
      {"\xE2\x80\x8B", false, "\xE2\x80\x8B"},  // zero width space is not white space
      {std::string("\0", 1), false, std::string("\0", 1)},
  };
  // Both helpers must agree on what white space is: a text counts as blank exactly when trimming
  // leaves nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(c.blank, util::StringIsNullOrEmpty(c.in)) << c.in;
    EXPECT_EQ(c.trimmed, util::TrimSpace(c.in)) << c.in;
  }
}

TEST(AddressTest, HttpPrefixAndBaseAddress) {
  struct Case {
    std::string in;
    bool http;
    std::string base;
  } cases[] = {
      {"http://h:8080/a?x=1?y=2", true, "http://h:8080/a"},
      {"https://h/a", true, "https://h/a"},
      {"httpfoo", true, "httpfoo"},
      {"HTTP://h/", false, "HTTP://h/"},
      {" http://h/", false, " http://h/"},
      {"htt", false, "htt"},
      {"?only=query", false, ""},
      {"", false, ""},
  };
  // The two results are independent: the base is whatever stands before the first '?', with or
  // without the prefix, so "?only=query" gives an empty base.
  for (const auto& c : cases) {
    EXPECT_EQ(c.http, util::HasHttpPrefix(c.in)) << c.in;
    EXPECT_EQ(c.base, util::BaseAddress(c.in)) << c.in;
  }
}

TEST(SplitAllTest, KeepsEmptyPieces) {
  using V = std::vector<std::string>;
  // Splitting gives one piece more than there are separators, so an empty text still yields one
  // empty piece and ";" yields two.
  EXPECT_EQ(V{""}, util::SplitAll("", ';'));
  EXPECT_EQ(V{"a"}, util::SplitAll("a", ';'));
  EXPECT_EQ((V{"a", "", " b ", ""}), util::SplitAll("a;; b ;", ';'));
  EXPECT_EQ((V{"", ""}), util::SplitAll(";", ';'));
}

TEST(ParseInt64Test, DecimalDigitsWithOptionalSignOnly) {
  struct Case {
    std::string in;
    bool ok;
    long long value;    // ParseInt64's result when ok
    long long clamped;  // ParseInt64Clamped's result
  } cases[] = {
      {"0", true, 0, 0},
      {"30222", true, 30222, 30222},
      {"+8080", true, 8080, 8080},
      {"-1", true, -1, -1},
      {"-0", true, 0, 0},
      {"007", true, 7, 7},
      {"9223372036854775807", true, LLONG_MAX, LLONG_MAX},
      {"-9223372036854775808", true, LLONG_MIN, LLONG_MIN},
      {"9223372036854775808", false, 0, LLONG_MAX},
      {"-9223372036854775809", false, 0, LLONG_MIN},
      {"99999999999999999999999", false, 0, LLONG_MAX},
      {"", false, 0, 0},
      {"+", false, 0, 0},
      {"-", false, 0, 0},
      {"abc", false, 0, 0},
      {" 1", false, 0, 0},
      {"1 ", false, 0, 0},
      {"1.0", false, 0, 0},
      {"1e3", false, 0, 0},
      {"0x10", false, 0, 0},
      {"1_000", false, 0, 0},
      {"+-1", false, 0, 0},
      {"\xD9\xA1", false, 0, 0},  // an Arabic-Indic digit
      {"99999999999999999999x", false, 0, 0},
  };
  // Only a well-formed number that is out of range clamps to a limit. Malformed text gives 0 even
  // when its digits alone would overflow, as in the last row.
  for (const auto& c : cases) {
    long long v = 12345;
    EXPECT_EQ(c.ok, util::ParseInt64(c.in, &v)) << c.in;
    EXPECT_EQ(c.ok ? c.value : 12345, v) << c.in;  // untouched on failure
    EXPECT_EQ(c.clamped, util::ParseInt64Clamped(c.in)) << c.in;
  }
}

TEST(HexDigitValueTest, BothLetterCasesAndNothingElse) {
  struct Case {
    char in;
    int value;
  } cases[] = {
      {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},    {'g', -1},
      {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\xff', -1}, {'\0', -1},
  };
  // The character is printed as a number because '\0' and '\xff' would be unreadable in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(c.value, util::HexDigitValue(c.in)) << int(c.in);
}

TEST(EscapeControlTest, ControlCharactersCannotBreakALine) {
  // The length 7 counts the final NUL, which must come out as \x00 rather than end the text.
  EXPECT_EQ("a\\x0ab\\x0d\\x09\\x7f\\x00", util::EscapeControl(std::string("a\nb\r\t\x7f\0", 7)));
  EXPECT_EQ("评标 <ok>", util::EscapeControl("评标 <ok>"));
}

}  // namespace

// A value's escaped form is cut to the bound at a character or escape boundary and marked with
// the value's full length; a value that fits is shown as the plain escaping shows it.
TEST(LogValueTest, CutWholeCharactersAndEscapesAndMarkTheLength) {
  const size_t n = util::kLogValueBytes;
  const std::string han = "\xE4\xB8\xAD";  // one character, three bytes
  auto times = [](const std::string& s, size_t k) {
    std::string out;
    for (size_t i = 0; i < k; ++i) out += s;
    return out;
  };
  auto mark = [](size_t full) { return "…(" + std::to_string(full) + " bytes)"; };
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"short", "POST /transfermsg\r\n", "POST /transfermsg\\x0d\\x0a"},
      {"exactly the bound", std::string(n, 'a'), std::string(n, 'a')},
      {"one byte over", std::string(n + 1, 'a'), std::string(n, 'a') + mark(n + 1)},
      {"escape that fits exactly", std::string(n - 4, 'a') + "\n",
       std::string(n - 4, 'a') + "\\x0a"},
      {"escape that would pass the bound", std::string(n - 3, 'a') + "\nb",
       std::string(n - 3, 'a') + mark(n - 1)},
      {"escapes only", std::string(300, '\n'), times("\\x0a", n / 4) + mark(300)},
      {"characters of three bytes", times(han, n / 3 + 1), times(han, n / 3) + mark(n / 3 * 3 + 3)},
      {"character that would pass the bound", std::string(n - 2, 'a') + han,
       std::string(n - 2, 'a') + mark(n + 1)},
      {"bytes that start no character", std::string(n + 8, '\xff'),
       std::string(n, '\xff') + mark(n + 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(util::LogValue(c.in), c.want) << c.name;
  }
  // A value in pieces is bounded as the whole.
  std::string url;
  util::AppendLogValue({"/p", "?", std::string(2 * n, 'q')}, url);
  EXPECT_EQ(url, "/p?" + std::string(n - 3, 'q') + mark(2 * n + 3));
}
