#include "http/request.h"

#include "util/strings.h"

namespace http::internal {

const std::string& Request::Header(std::string_view name) const {
  static const std::string kNone;
  for (const auto& [n, v] : headers) {
    if (util::EqualFoldAscii(n, name)) return v;
  }
  return kNone;
}

bool Request::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (util::EqualFoldAscii(h.first, name)) return true;
  }
  return false;
}

}  // namespace http::internal
