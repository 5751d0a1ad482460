#include "util/json.h"

#include "util/strings.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace util::json {

namespace {

// Browsers escape a lone surrogate in JSON.stringify; such text is read as U+FFFD instead of
// failing the whole document.
std::string replaceLoneSurrogates(std::string text) {
  if (text.find("\\u") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    int unit = EscapedUnit(text, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      int low = EscapedUnit(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
      } else {
        out += "\\ufffd";
        i += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
    } else {
      // Any other escape, "\\" included, is copied whole so its second character is not taken
      // for the start of another escape.
      size_t n = std::min<size_t>(2, text.size() - i);
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

// Builds the document from the parser's events, within the limits. See ParseDocument for
// keep_duplicates. Members are always appended, never looked up while the object grows: a lookup
// per key made an object of n keys cost n*n. Repeated keys are folded once the object is closed.
class DomBuilder {
 public:
  using Json = OrderedJson;

  DomBuilder(Json* root, bool keep_duplicates, const Limits& limits)
      : root_(root), keepDuplicates_(keep_duplicates), limits_(limits) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    auto pos = error_.find("] ");
    if (pos != std::string::npos) error_ = error_.substr(pos + 2);
    // The parser quotes the token it stopped in; in a platform reply that can be the start of the
    // broker password, and this text reaches the log.
    pos = error_.find("; last read:");
    if (pos != std::string::npos) error_.erase(pos);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Places v where the parser is and returns it there. Containers still being filled are never
  // moved: a parent only grows after its open child has been closed.
  Json* place(Json v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      auto& arr = *top->get_ptr<Json::array_t*>();
      arr.push_back(std::move(v));
      return &arr.back();
    }
    auto& items = static_cast<Json::object_t::Container&>(*top->get_ptr<Json::object_t*>());
    items.emplace_back(std::move(key_), std::move(v));
    return &items.back().second;
  }
  // Counts one more value; false (with the error) once the document holds too many.
  bool count() {
    if (++values_ <= limits_.maxValues) return true;
    error_ = fmt::format("document holds more than {} values", limits_.maxValues);
    return false;
  }
  bool put(Json v) {
    if (!count()) return false;
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= limits_.maxDepth) {
      error_ = fmt::format("document nested deeper than {} levels", limits_.maxDepth);
      return false;
    }
    if (!count()) return false;
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (!keepDuplicates_ && stack_.back()->is_object()) foldRepeatedKeys(*stack_.back());
    stack_.pop_back();
    return true;
  }
  // A repeated key keeps the position of its first occurrence and the value of its last.
  static void foldRepeatedKeys(Json& object) {
    auto& items = static_cast<Json::object_t::Container&>(*object.get_ptr<Json::object_t*>());
    if (items.size() < 2) return;
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) last[items[i].first] = i;
    if (last.size() == items.size()) return;
    Json::object_t::Container kept;
    kept.reserve(last.size());
    for (auto& item : items) {
      auto it = last.find(item.first);
      if (it == last.end()) continue;  // a later occurrence of a key already placed
      kept.emplace_back(item.first, std::move(items[it->second].second));
      last.erase(it);
    }
    items.swap(kept);
  }

  Json* root_;
  bool keepDuplicates_;
  Limits limits_;
  std::vector<Json*> stack_;
  size_t values_ = 0;
  std::string key_;
  std::string error_;
};

}  // namespace

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  size_t i = 0;
  bool clean = true;
  while (i < text.size()) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      clean = false;
      break;
    }
    i += n;
  }
  if (clean) return std::string(text);
  out.reserve(text.size() + 8);
  i = 0;
  while (i < text.size()) {
    size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace internal {

std::string TypeName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::null:
      return "null";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::object:
      return "object";
    case OrderedJson::value_t::number_float:
      return fmt::format("number {}", v.dump());
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned:
      return fmt::format("number {}", v.dump());
    default:
      return "value";
  }
}

Status TypeError(const OrderedJson& v, std::string_view key, std::string_view want) {
  if (key.empty()) {
    return Status::Error(
        fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(v), want));
  }
  return Status::Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(v), key, want));
}

bool KeyEquals(std::string_view a, std::string_view b) { return EqualFoldAscii(a, b); }

}  // namespace internal

// TypeError above quotes only numbers ("number 5"); the other kinds are named by type alone.
std::string ErrorWithoutValue(const Status& st) {
  std::string text = st.message();
  constexpr std::string_view kNumber = "cannot unmarshal number ";
  size_t at = text.find(kNumber);
  if (at == std::string::npos) return text;
  size_t from = at + kNumber.size() - 1;
  size_t into = text.find(" into ", from);
  if (into != std::string::npos) text.erase(from, into - from);
  return text;
}

namespace internal {

Status ParseDocument(std::string_view text, OrderedJson* doc, bool keep_duplicates,
                     const Limits& limits) {
  bool blank = true;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      blank = false;
      break;
    }
  }
  if (blank) return Status::Error("unexpected end of JSON input");
  std::string clean = replaceLoneSurrogates(SanitizeUtf8(text));
  OrderedJson parsed;
  DomBuilder builder(&parsed, keep_duplicates, limits);
  bool ok = false;
  try {
    ok = OrderedJson::sax_parse(clean, &builder, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
  } catch (const std::exception& e) {
    // The builder reports every parse error itself; anything else (out of memory) lands here.
    return Status::Error(std::string("json: ") + e.what());
  }
  if (!ok) return Status::Error("json: " + builder.error());
  *doc = std::move(parsed);
  return Status::OK();
}

std::string Escape(std::string dumped) {
  std::string out;
  out.reserve(dumped.size() + 16);
  for (size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace internal

Status Parse(std::string_view text, OrderedJson* doc, const Limits& limits) {
  return internal::ParseDocument(text, doc, /*keep_duplicates=*/false, limits);
}

Status DecodeStrings(std::string_view text, std::vector<std::string>* out, const Limits& limits) {
  OrderedJson doc;
  Status st = Parse(text, &doc, limits);
  if (!st.ok()) return st;
  out->clear();
  if (doc.is_null()) return Status::OK();
  if (!doc.is_array()) return internal::TypeError(doc, "", "[]string");
  for (const auto& e : doc) {
    if (!e.is_string()) return internal::TypeError(e, "", "string");
    out->push_back(e.get<std::string>());
  }
  return Status::OK();
}

std::string Dump(const Json& value) {
  return internal::Escape(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Dump(const OrderedJson& value) {
  return internal::Escape(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace util::json
