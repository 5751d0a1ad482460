#include "http/form.h"

#include "util/strings.h"

namespace http::internal {

namespace {

// Decodes one component of a URL-encoded form; false for a broken escape.
bool formUnescape(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = util::HexDigitValue(in[i + 1]);
      int lo = util::HexDigitValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// The value of a parameter (name="value" or name=value) in a header value such as
// `form-data; name="a"; filename="b"`.
std::optional<std::string> headerParam(std::string_view value, std::string_view name) {
  for (const std::string& piece : util::SplitAll(value, ';')) {
    std::string item = util::TrimSpace(piece);
    size_t eq = item.find('=');
    if (eq == std::string::npos ||
        !util::EqualFoldAscii(util::TrimSpace(item.substr(0, eq)), name)) {
      continue;
    }
    std::string v = util::TrimSpace(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::string_view MediaType(std::string_view contentType) {
  // A loop rather than find_first_of, which searches the set afresh for every letter.
  size_t end = 0;
  while (end < contentType.size() && contentType[end] != ';' && contentType[end] != ' ') ++end;
  return contentType.substr(0, end);
}

std::string DecodePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = util::HexDigitValue(raw[i + 1]);
      int lo = util::HexDigitValue(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

std::optional<std::string> FormValue(std::string_view body, std::string_view key) {
  std::string name, value;
  for (const auto& pair : util::SplitAll(body, '&')) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawName = std::string_view(pair).substr(0, eq);
    std::string_view rawValue =
        eq == std::string::npos ? std::string_view() : std::string_view(pair).substr(eq + 1);
    if (!formUnescape(rawName, &name) || name != key) continue;
    if (!formUnescape(rawValue, &value)) continue;
    return value;
  }
  return std::nullopt;
}

bool ParseMultipart(std::string_view contentType, std::string_view body, size_t maxFields,
                    Fields* fields) {
  std::optional<std::string> boundary = headerParam(contentType, "boundary");
  if (!boundary || boundary->empty()) return false;
  const std::string delimiter = "--" + *boundary;
  if (body.substr(0, delimiter.size()) != delimiter) return false;
  size_t pos = delimiter.size();
  size_t parts = 0;
  for (;;) {
    if (body.substr(pos, 2) == "--") return true;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return false;
    std::optional<std::string> name, filename;
    for (const std::string& line : util::SplitAll(body.substr(pos, headEnd - pos), '\n')) {
      std::string_view l = line;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) continue;
      if (!util::EqualFoldAscii(util::TrimSpace(l.substr(0, colon)), "Content-Disposition")) {
        continue;
      }
      name = headerParam(l.substr(colon + 1), "name");
      filename = headerParam(l.substr(colon + 1), "filename");
    }
    size_t dataStart = headEnd + 4;
    size_t next = body.find("\r\n" + delimiter, dataStart);
    if (next == std::string_view::npos) return false;
    if (++parts > maxFields) return false;
    if (name && !filename) {
      fields->emplace_back(*name, std::string(body.substr(dataStart, next - dataStart)));
    }
    pos = next + 2 + delimiter.size();
  }
}

}  // namespace http::internal
