#include "util/json.h"

#include <fmt/format.h>

namespace util::json {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t ValidSequence(std::string_view s, size_t i) {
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

}  // namespace

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  size_t i = 0;
  bool clean = true;
  while (i < text.size()) {
    size_t n = ValidSequence(text, i);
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
    size_t n = ValidSequence(text, i);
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
    case OrderedJson::value_t::null: return "null";
    case OrderedJson::value_t::boolean: return "bool";
    case OrderedJson::value_t::string: return "string";
    case OrderedJson::value_t::array: return "array";
    case OrderedJson::value_t::object: return "object";
    case OrderedJson::value_t::number_float: return fmt::format("number {}", v.dump());
    case OrderedJson::value_t::number_integer:
    case OrderedJson::value_t::number_unsigned: return fmt::format("number {}", v.dump());
    default: return "value";
  }
}

Status TypeError(const OrderedJson& v, std::string_view key, std::string_view want) {
  if (key.empty()) {
    return Status::Error(
        fmt::format("json: cannot unmarshal {} into value of type {}", TypeName(v), want));
  }
  return Status::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                                   TypeName(v), key, want));
}

bool KeyEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Status ParseDocument(std::string_view text, OrderedJson* doc) {
  bool blank = true;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      blank = false;
      break;
    }
  }
  if (blank) return Status::Error("unexpected end of JSON input");
  std::string clean = SanitizeUtf8(text);
  *doc = OrderedJson::parse(clean, nullptr, /*allow_exceptions=*/false);
  if (doc->is_discarded()) {
    // Parse again with exceptions only to learn where and why it failed.
    try {
      OrderedJson discard = OrderedJson::parse(clean);
      (void)discard;
    } catch (const nlohmann::json::parse_error& e) {
      std::string what = e.what();
      auto pos = what.find("] ");
      if (pos != std::string::npos) what = what.substr(pos + 2);
      return Status::Error("json: " + what);
    } catch (const std::exception& e) {
      return Status::Error(std::string("json: ") + e.what());
    }
    return Status::Error("json: invalid document");
  }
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

Status Parse(std::string_view text, OrderedJson* doc) { return internal::ParseDocument(text, doc); }

std::string Dump(const Json& value) {
  return internal::Escape(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string Dump(const OrderedJson& value) {
  return internal::Escape(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace util::json
