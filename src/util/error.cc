#include "util/error.h"

#include <cstring>

#include <fmt/format.h>

namespace util {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // "Permission denied" -> "permission denied"; acronyms such as "RFS specific error" stay.
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

}  // namespace util
