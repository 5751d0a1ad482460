// Decoding what a request carries in its target and body: the path, URL-encoded form fields and
// multipart/form-data parts.
//
//   std::string path = http::internal::DecodePath("/a%20b");          // "/a b"
//   std::optional<std::string> v = http::internal::FormValue(body, "key");
//   bool ok = http::internal::ParseMultipart(contentType, body, limits.formFields, &fields);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/reply.h"

namespace http::internal {

// The media type of a Content-Type value: the text before its first ";" or blank.
std::string_view MediaType(std::string_view contentType);  // a view into contentType

// Percent-decodes a path ("%2F" to "/"); a broken escape is kept as it is.
std::string DecodePath(std::string_view raw);

// The first value of key in a URL-encoded form; pairs with a broken escape are skipped.
std::optional<std::string> FormValue(std::string_view body, std::string_view key);

// Splits a multipart/form-data body into its text fields (parts without a file name), in arrival
// order. False for a body that is not well formed or has more than maxFields parts.
bool ParseMultipart(std::string_view contentType, std::string_view body, size_t maxFields,
                    Fields* fields);

}  // namespace http::internal
