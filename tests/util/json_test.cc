/*
 * Pins down the JSON helpers in both directions: binding documents to structs, parsing into a
 * generic tree, and writing text back. The sample structs register their keys in JsonFields, and
 * decoder and encoder both work from that table, so a binding test can encode the whole record and
 * compare one string. Further tests hold the reader to its depth and value limits, to reading time
 * that grows in step with the input, and to error texts that do not leak the input. The rest cover
 * escaping, invalid UTF-8 and arrays of strings.
 */
#include "util/json.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using util::json::Mode;

// Serves as both a nested object and a list element of the record below.
struct Item {
  std::string Name;
  long long Count = 0;
  static void JsonFields(util::json::Fields<Item>& f) {
    f.Text("name", &Item::Name);
    f.Int("count", &Item::Count);
  }
};

// Two keys that differ only by case show which field an exact match goes to.
struct Rec {
  // Text and Num start with values other than empty and zero, so a field left alone can be told
  // from one that was reset.
  std::string Text = "keep";
  long long Num = 7;
  std::string Lower;
  std::string Upper;
  Item In;
  std::vector<Item> Items;
  static void JsonFields(util::json::Fields<Rec>& f) {
    f.Text("text", &Rec::Text);
    f.Int("num", &Rec::Num);
    // The order of these two registrations matters: a key such as "MODE" matches neither exactly
    // and goes to the one registered first, which is Lower.
    f.Text("mode", &Rec::Lower);
    f.Text("Mode", &Rec::Upper);
    f.Object("in", &Rec::In);
    f.List("items", &Rec::Items);
  }
};

// The record as the writer shows it, so a case can state every field at once.
std::string show(const Rec& r) { return util::json::Encode(r); }

// When ok is false, want still states the whole record, because a lenient decode keeps the fields
// it could apply.
struct BindCase {
  const char* name;
  std::string json;
  Mode mode;
  bool ok;
  std::string want;  // the whole record afterwards
};

// What encoding an untouched Rec gives, with keys in the order JsonFields registers them. A change
// to the fields or their defaults has to be repeated here.
const std::string kDefault =
    R"({"text":"keep","num":7,"mode":"","Mode":"","in":{"name":"","count":0},"items":[]})";

// Builds an expected record by replacing the first occurrence of from in the default text; for
// instance, replacing "num":7 by "num":2 leaves the other fields as they were. When from does not
// occur, the default text comes back unchanged, so a misspelt fragment gives no error of its own.
std::string defaults(const std::string& from, const std::string& to) {
  std::string s = kDefault;
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(JsonDecodeTest, BindsByTheReadingRules) {
  // Integers are judged by how they are written: 1.0 and 1e3 are refused although they are whole,
  // and a number one past either int64 limit is refused, not wrapped. In strict mode a bad list
  // item leaves Items empty even though the item before it was good. A syntax error applies
  // nothing even in lenient mode, so {"text":"a",} keeps "keep".
  const BindCase cases[] = {
      {"keys ignore letter case", R"({"TEXT":"a","NuM":3})", Mode::kStrict, true,
       defaults(R"("text":"keep","num":7)", R"("text":"a","num":3)")},
      {"exact key preferred", R"({"Mode":"u"})", Mode::kStrict, true,
       defaults(R"("Mode":"")", R"("Mode":"u")")},
      {"folded key takes first field", R"({"MODE":"l"})", Mode::kStrict, true,
       defaults(R"("mode":"")", R"("mode":"l")")},
      {"later key wins", R"({"num":1,"NUM":2})", Mode::kStrict, true,
       defaults(R"("num":7)", R"("num":2)")},
      {"later of repeated exact keys wins", R"({"num":1,"Num":2,"num":3})", Mode::kStrict, true,
       defaults(R"("num":7)", R"("num":3)")},
      {"null after a value keeps it", R"({"num":1,"num":null})", Mode::kStrict, true,
       defaults(R"("num":7)", R"("num":1)")},
      {"null keeps the field", R"({"text":null,"num":null,"in":null,"items":null})", Mode::kStrict,
       true, kDefault},
      {"unknown keys ignored", R"({"zzz":[1,{"a":2}],"in":{"other":true}})", Mode::kStrict, true,
       kDefault},
      {"empty object", "{}", Mode::kStrict, true, kDefault},
      {"null document", " null ", Mode::kStrict, true, kDefault},
      {"int at the limits", R"({"num":9223372036854775807,"in":{"count":-9223372036854775808}})",
       Mode::kStrict, true,
       defaults(
           R"("num":7,"mode":"","Mode":"","in":{"name":"","count":0})",
           R"("num":9223372036854775807,"mode":"","Mode":"","in":{"name":"","count":-9223372036854775808})")},
      {"negative zero", R"({"num":-0})", Mode::kStrict, true, defaults(R"("num":7)", R"("num":0)")},
      {"nested object", R"({"IN":{"NAME":"x","count":2}})", Mode::kStrict, true,
       defaults(R"("in":{"name":"","count":0})", R"("in":{"name":"x","count":2})")},
      {"repeated object merges", R"({"in":{"name":"a"},"in":{"count":2}})", Mode::kStrict, true,
       defaults(R"("in":{"name":"","count":0})", R"("in":{"name":"a","count":2})")},
      {"list of objects", R"({"items":[{"name":"a"},null,{"count":1}]})", Mode::kStrict, true,
       defaults(R"("items":[])",
                R"("items":[{"name":"a","count":0},{"name":"","count":0},{"name":"","count":1}])")},
      // Wrong types: strict stops, lenient skips the value and applies the rest.
      {"text given a number, strict", R"({"text":1})", Mode::kStrict, false, kDefault},
      {"text given a number, lenient", R"({"text":1,"num":2})", Mode::kLenient, false,
       defaults(R"("num":7)", R"("num":2)")},
      {"int given a string", R"({"num":"1","text":"a"})", Mode::kLenient, false,
       defaults(R"("text":"keep")", R"("text":"a")")},
      {"int given 1.0", R"({"num":1.0})", Mode::kLenient, false, kDefault},
      {"int given 1e3", R"({"num":1e3})", Mode::kLenient, false, kDefault},
      {"int above int64", R"({"num":9223372036854775808})", Mode::kLenient, false, kDefault},
      {"int below int64", R"({"num":-9223372036854775809})", Mode::kLenient, false, kDefault},
      {"int given true", R"({"num":true})", Mode::kLenient, false, kDefault},
      {"text given an object", R"({"text":{}})", Mode::kLenient, false, kDefault},
      {"object given a string", R"({"in":"x","text":"a"})", Mode::kLenient, false,
       defaults(R"("text":"keep")", R"("text":"a")")},
      {"nested wrong type, lenient", R"({"in":{"count":"2","name":"x"}})", Mode::kLenient, false,
       defaults(R"("in":{"name":"","count":0})", R"("in":{"name":"x","count":0})")},
      {"list given an object", R"({"items":{}})", Mode::kLenient, false, kDefault},
      {"list item not an object", R"({"items":[{"name":"a"},3]})", Mode::kStrict, false, kDefault},
      {"list item wrong field, lenient", R"({"items":[{"name":1,"count":2}]})", Mode::kLenient,
       false, defaults(R"("items":[])", R"("items":[{"name":"","count":2}])")},
      // Documents that apply nothing.
      {"top level array", R"([{"text":"a"}])", Mode::kLenient, false, kDefault},
      {"top level number", "1", Mode::kLenient, false, kDefault},
      {"trailing comma", R"({"text":"a",})", Mode::kLenient, false, kDefault},
      {"two values", R"({"text":"a"} {})", Mode::kLenient, false, kDefault},
      {"empty text", "", Mode::kLenient, false, kDefault},
      {"blank text", " \n\t", Mode::kLenient, false, kDefault},
      {"cut short", R"({"text":"a")", Mode::kLenient, false, kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record per case, so that values bound by one case cannot carry over into the next.
    Rec r;
    util::Status st = util::json::Decode(c.json, &r, c.mode);
    EXPECT_EQ(c.ok, st.ok()) << st.message();
    if (!c.ok) {
      EXPECT_FALSE(st.message().empty());
    }
    EXPECT_EQ(c.want, show(r));
  }
}

TEST(JsonDecodeTest, StrictStopsAtTheFirstWrongType) {
  Rec r;
  // No mode is passed, and the default is strict. The wrong type sits between two good keys, so
  // the check on Lower shows that binding stopped there.
  util::Status st = util::json::Decode(R"({"text":"a","num":"x","mode":"b"})", &r);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ("", r.Lower);  // callers discard the record; nothing after the error is applied
}

// A wrong type is reported by key and types; without the value when the record may hold secrets.
TEST(JsonDecodeTest, ErrorWithoutValueKeepsKeyAndTypesOnly) {
  // The quoted text shows the parsed number and not its spelling: -1.5e3 comes out as -1500.0.
  // Errors for strings and arrays hold no value to begin with, so their two texts are the same.
  struct Case {
    std::string doc, quoted, bare;
  } cases[] = {
      {R"({"text":918273})", "json: cannot unmarshal number 918273 into field text of type string",
       "json: cannot unmarshal number into field text of type string"},
      {R"({"text":-1.5e3})", "json: cannot unmarshal number -1500.0 into field text of type string",
       "json: cannot unmarshal number into field text of type string"},
      {R"({"num":"x"})", "json: cannot unmarshal string into field num of type int64",
       "json: cannot unmarshal string into field num of type int64"},
      {R"({"in":{"name":[1]}})", "json: cannot unmarshal array into field name of type string",
       "json: cannot unmarshal array into field name of type string"},
  };
  for (const Case& c : cases) {
    Rec r;
    util::Status st = util::json::Decode(c.doc, &r, Mode::kLenient);
    EXPECT_EQ(st.message(), c.quoted) << c.doc;
    EXPECT_EQ(util::json::ErrorWithoutValue(st), c.bare) << c.doc;
  }
}

TEST(JsonDecodeTest, TextIsReadAsUtf8) {
  struct Case {
    std::string json;
    std::string text;
  } cases[] = {
      {R"({"text":"评标室"})", "评标室"},
      {"{\"text\":\"a\xff"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b"},                                               // invalid UTF-8
      {R"({"text":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},  // surrogate pair
      {R"({"text":"x\ud800y"})", "x\xEF\xBF\xBDy"},        // lone high surrogate
      {R"({"text":"\udc00"})", "\xEF\xBF\xBD"},            // lone low surrogate
      {R"({"text":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
      {R"({"text":"\\ud800"})", "\\ud800"},  // an escaped backslash
      {R"({"text":"\u003c\u0000"})", std::string("<\0", 2)},
  };
  for (const auto& c : cases) {
    Rec r;
    util::Status st = util::json::Decode(c.json, &r);
    ASSERT_TRUE(st.ok()) << c.json << ": " << st.message();
    EXPECT_EQ(c.text, r.Text) << c.json;
  }
}

TEST(JsonParseTest, RepeatedKeyKeepsTheLastValue) {
  util::json::OrderedJson doc;
  ASSERT_TRUE(util::json::Parse(R"( {"a":1,"b":2,"a":3} )", &doc).ok());
  EXPECT_EQ(3, doc["a"].get<int>());
  EXPECT_EQ(2u, doc.size());
  // The first occurrence fixes the position, so a dump shows the keys in document order.
  ASSERT_TRUE(util::json::Parse(R"({"b":1,"a":2,"b":3,"c":{"x":1,"x":[2]}})", &doc).ok());
  // The later value 3 sits at the place of the first "b", and the repeated "x" inside the nested
  // object is folded the same way.
  EXPECT_EQ(R"({"b":3,"a":2,"c":{"x":[2]}})", util::json::Dump(doc));
}

// A platform answer cut short inside the broker password must not put the password's start into the
// error text, which is logged.
TEST(JsonParseTest, SyntaxErrorsNeverQuoteTheInput) {
  // The four rows break inside or at the password in different ways: input that ends early, an
  // unknown escape, a missing quote and a raw line break.
  struct Row {
    const char* text;
  };
  const Row rows[] = {
      {R"({"text":"s3cr3tPa)"},
      {R"({"text":"s3cr3tPa\q"})"},
      {R"({"text":s3cr3tPa})"},
      {"{\"text\":\"s3cr3tPa\n\"}"},
  };
  for (const Row& row : rows) {
    util::json::OrderedJson doc;
    util::Status parsed = util::json::Parse(row.text, &doc);
    ASSERT_FALSE(parsed.ok()) << row.text;
    EXPECT_EQ(parsed.message().find("s3cr3t"), std::string::npos) << parsed.message();
    // Finding the prefix at position 0 shows that the message starts with "json: ".
    EXPECT_EQ(parsed.message().rfind("json: ", 0), 0u) << parsed.message();
    Rec rec;
    // Decoding is checked as well as parsing, since either error could end up in a log.
    util::Status decoded = util::json::Decode(row.text, &rec);
    ASSERT_FALSE(decoded.ok()) << row.text;
    EXPECT_EQ(decoded.message().find("s3cr3t"), std::string::npos) << decoded.message();
  }
}

TEST(JsonParseTest, DeepNestingNeitherCrashesNorRecursesWithoutBound) {
  // 8 MiB of brackets: refused at the 65th level, before the rest costs memory.
  std::string deep(4u << 20, '[');
  deep += std::string(4u << 20, ']');
  util::json::OrderedJson doc;
  EXPECT_EQ("json: document nested deeper than 64 levels", util::json::Parse(deep, &doc).message());
  Rec r;
  EXPECT_EQ("json: document nested deeper than 64 levels", util::json::Decode(deep, &r).message());
}

// n times open, then n times close.
std::string nested(int n, const std::string& open, const std::string& close) {
  // The innermost point lies at n * open.size(), which is where callers insert a payload.
  // nested(2, "[", "]") gives "[[]]", with that point at 2.
  std::string s;
  for (int i = 0; i < n; ++i) s += open;
  for (int i = 0; i < n; ++i) s += close;
  return s;
}

// An array holding n-1 zeros: n values with the array itself.
std::string valuesInArray(size_t n) {
  std::string s = "[";
  // Counting starts at 1 because the array is itself a value: valuesInArray(3) gives "[0,0]".
  for (size_t i = 1; i < n; ++i) s += i == 1 ? "0" : ",0";
  return s + "]";
}

// An object of n-1 members "k0":0, "k1":0, ...: n values with the object itself.
std::string valuesInObject(size_t n) {
  std::string s = "{";
  // Keys are numbered from 0 and are all different, so folding repeated keys plays no part:
  // valuesInObject(3) gives {"k0":0,"k1":0}.
  for (size_t i = 1; i < n; ++i) s += fmt::format("{}\"k{}\":0", i == 1 ? "" : ",", i - 1);
  return s + "}";
}

TEST(JsonLimitsTest, DepthAndValueCountAreBoundedAtTheirLimits) {
  const std::string tooDeep = "json: document nested deeper than 64 levels";
  const std::string tooMany = "json: document holds more than 100000 values";
  // Each of the 32 repeats opens an array and an object, and its opening text is 6 characters
  // long, so the gap for the member's value is at 32 * 6. Putting null there stays at 64 levels,
  // while [] adds the 65th.
  const std::string mixed = nested(32, "[{\"a\":", "}]");  // 64 levels around an empty member
  // An object's opening text has 5 characters, so 63 of them with {} inserted at 63 * 5 make 64
  // levels. In the last case 99999 empty arrays, one empty object and the outer array add up to
  // 100001 values, which shows that empty containers count too.
  struct Case {
    std::string name, text, error;  // error empty: the document reads
  } cases[] = {
      {"64 arrays", nested(64, "[", "]"), ""},
      {"65 arrays", nested(65, "[", "]"), tooDeep},
      {"64 objects", nested(63, "{\"a\":", "}").insert(63 * 5, "{}"), ""},
      {"65 objects", nested(64, "{\"a\":", "}").insert(64 * 5, "{}"), tooDeep},
      {"64 mixed", std::string(mixed).insert(32 * 6, "null"), ""},
      {"65 mixed", std::string(mixed).insert(32 * 6, "[]"), tooDeep},
      {"100000 values in an array", valuesInArray(100000), ""},
      {"100001 values in an array", valuesInArray(100001), tooMany},
      {"100000 values in an object", valuesInObject(100000), ""},
      {"100001 values in an object", valuesInObject(100001), tooMany},
      {"100001 empty containers", "[" + nested(99999, "[],", "") + "{}]", tooMany},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::json::OrderedJson doc;
    EXPECT_EQ(c.error, util::json::Parse(c.text, &doc).message());
    // The binder reads through the same limits and fails with the same text (a whole read of the
    // largest documents is shown once above).
    if (c.text[0] == '{' && (!c.error.empty() || c.text.size() < 1000)) {
      // Documents that start with an array are left out because Rec binds from an object. The keys
      // used here are not fields of Rec, yet what lies under them still counts towards the limits.
      Rec r;
      EXPECT_EQ(c.error, util::json::Decode(c.text, &r).message());
    }
  }
}

// CPU time of this thread, best of two: on a machine shared with other work, wall time measures
// the neighbours as much as the reader.
template <class F>
double bestCpuSeconds(F&& f) {
  auto now = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  // A start value above any time the loop could measure, so the first run replaces it.
  double best = 1e9;
  for (int i = 0; i < 2; ++i) {
    double start = now();
    f();
    best = std::min(best, now() - start);
  }
  return best;
}

TEST(JsonLimitsTest, ReadingTimeGrowsLinearlyWithTheNumberOfKeys) {
  // A hundred times the keys must cost about a hundred times the time; a lookup per inserted key
  // (the fault this guards against) costs ten thousand times. The value limit is raised so the
  // large document is read whole. Every key occurs twice, so repeated keys are folded as well.
  // The binder reads through the same builder, keeping every occurrence in order.
  const util::json::Limits roomy{64, 1000000};
  auto keys = [](size_t n) {
    std::string s = "{";
    // The modulus makes the second half repeat the keys of the first: keys(4) gives
    // {"k0":0,"k1":1,"k0":2,"k1":3}. It needs an even n for each key to occur exactly twice.
    for (size_t i = 0; i < n; ++i) s += fmt::format("{}\"k{}\":{}", i ? "," : "", i % (n / 2), i);
    return s + "}";
  };
  auto read = [&](const std::string& text) {
    return bestCpuSeconds([&] {
      util::json::OrderedJson doc;
      // With the default limit of 100000 values the large document, 200000 members and the object
      // itself, would be refused and the timing would mean nothing.
      EXPECT_TRUE(util::json::Parse(text, &doc, roomy).ok());
      // n members have n - 1 commas, and half of the keys are distinct: 2000 members give 1999 / 2
      // + 1 = 1000. This count runs inside the timed section, but it is linear too and does not
      // distort the ratio's growth.
      EXPECT_EQ(doc.size(), static_cast<size_t>(std::count(text.begin(), text.end(), ',')) / 2 + 1);
    });
  };
  double small = read(keys(2000)), large = read(keys(200000));
  // The bound of 1000 lies between the ratio of about 100 for linear work and 10000 for quadratic
  // work, with a factor of ten on either side for noise. The floor of 1e-6 keeps a tiny
  // measurement from causing a division by zero.
  EXPECT_LT(large / std::max(small, 1e-6), 1000)
      << "200000 keys took " << large << " s, 2000 keys " << small << " s";
}

TEST(JsonEncodeTest, WritesByTheWritingRules) {
  Rec r;
  r.Text = "<a href=\"x\">&amp;</a>\u2028\u2029\n\t\\";
  // Written as a subtraction because 9223372036854775808 does not fit in a long long literal.
  r.Num = -9223372036854775807LL - 1;
  r.Items = {Item{"i", 1}};
  EXPECT_EQ(R"({"text":"\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e\u2028\u2029\n\t\\",)"
            R"("num":-9223372036854775808,"mode":"","Mode":"","in":{"name":"","count":0},)"
            R"("items":[{"name":"i","count":1}]})",
            util::json::Encode(r));
}

TEST(JsonEncodeTest, MapKeysInByteOrder) {
  util::json::Json m = util::json::Json::object();
  // Inserted out of order on purpose. Bytes decide the order, not letters: "B" (0x42) comes before
  // "_" (0x5F) and "a" (0x61), and the two-byte key starting with 0xC3 comes last.
  for (const char* k : {"b", "a", "B", "\xC3\xA9", "_", "aa", "1"}) m[k] = 1;
  EXPECT_EQ("{\"1\":1,\"B\":1,\"_\":1,\"a\":1,\"aa\":1,\"b\":1,\"\xC3\xA9\":1}",
            util::json::Dump(m));
}

TEST(JsonEncodeTest, InvalidUtf8IsReplacedNeverThrown) {
  Rec r;
  // Holds two bytes that are invalid anywhere and, at the end, a lead byte whose continuation is
  // missing.
  r.Text =
      "a\xff\xfe"
      "b\xC3";
  std::string out;
  ASSERT_NO_THROW(out = util::json::Encode(r));
  EXPECT_THAT(out, testing::StartsWith("{\"text\":\"a\xEF\xBF\xBD"));
  util::json::OrderedJson back;
  // The repaired text has to be valid JSON that the reader accepts.
  ASSERT_TRUE(util::json::Parse(out, &back).ok());
  util::json::Json key = util::json::Json::object();
  // Keys take the same repair as values, so a bad byte in a key must not throw either.
  key["k\xff"] = "v";
  ASSERT_NO_THROW(out = util::json::Dump(key));
  EXPECT_EQ("{\"k\xEF\xBF\xBD\":\"v\"}", out);
}

TEST(JsonEncodeTest, RoundTripsThroughDecode) {
  Rec r;
  r.Text = "<&> \u2028 评";
  r.Num = 42;
  r.Upper = "U";
  r.In = Item{"n", -1};
  r.Items = {Item{"a", 1}, Item{"b", 2}};
  Rec back;
  // The second record starts from defaults, so a field lost on the way would show as "keep", 7 or
  // empty in the comparison below.
  ASSERT_TRUE(util::json::Decode(util::json::Encode(r), &back).ok());
  EXPECT_EQ(util::json::Encode(r), util::json::Encode(back));
}

TEST(JsonDecodeStringsTest, AnArrayOfTextsOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
    std::string error;  // empty for success
  } cases[] = {
      {R"(["-a", "b c", ""])", {"-a", "b c", ""}, ""},
      {" null ", {}, ""},
      {"[]", {}, ""},
      {R"({"a":1})", {}, "json: cannot unmarshal object into value of type []string"},
      {R"("x")", {}, "json: cannot unmarshal string into value of type []string"},
      {R"(["a", 1])", {"a"}, "json: cannot unmarshal number 1 into value of type string"},
      {R"(["a", null])", {"a"}, "json: cannot unmarshal null into value of type string"},
  };
  for (const auto& c : cases) {
    // The old entry shows that the output is cleared once the document has parsed, even when it is
    // null or of the wrong type. Items read before a bad one stay: ["a", 1] fails and leaves "a".
    std::vector<std::string> out{"stale"};
    util::Status st = util::json::DecodeStrings(c.text, &out);
    EXPECT_EQ(c.error, st.message()) << c.text;
    EXPECT_EQ(c.error.empty(), st.ok()) << c.text;
    EXPECT_EQ(c.want, out) << c.text;
  }
  std::vector<std::string> untouched{"stale"};
  EXPECT_FALSE(util::json::DecodeStrings("[\"a\"", &untouched).ok());
  EXPECT_EQ(std::vector<std::string>{"stale"}, untouched) << "a document that does not parse";
  // Three strings and the array make four values, one over the limit of 3 given here.
  EXPECT_FALSE(util::json::DecodeStrings(R"(["a","b","c"])", &untouched, {64, 3}).ok());
}

TEST(SanitizeUtf8Test, ReplacesEachBadByte) {
  // Replacement goes byte by byte, not once per broken sequence: the three bytes of an encoded
  // surrogate give three replacement characters, and a three-byte character cut after two gives
  // two.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE8\xAF\x84\xF0\x9F\x98\x80", "\xE8\xAF\x84\xF0\x9F\x98\x80"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"x\xE4\xB8", "x\xEF\xBF\xBD\xEF\xBF\xBD"},                // cut short
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, util::json::SanitizeUtf8(c.in)) << c.in;
}

}  // namespace
