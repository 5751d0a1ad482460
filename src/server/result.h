// The reply envelope of the local listeners and its three builders.
//
//   c.JSON(200, server::SuccessResult({{"now", now}}));
//   c.JSON(200, server::ErrorResult("客户端未安装"));
//
// "custom" tells the page the outcome ("code" 1 or -1, "text", extra entries); "status" is always
// {"code":200,"text":"success"}, whatever the outcome and the HTTP status. Maps are written with
// their keys in ascending byte order, so "code" < extra keys such as "mac" < "text" < "version".
#pragma once

#include <string>

#include "util/json.h"

namespace server {

struct BGJsonResult {
  util::json::Json Custom = util::json::Json::object();
  util::json::Json Status = util::json::Json::object();

  // The wire form {"custom":{...},"status":{...}}, so c.JSON(200, ErrorResult("x")) works.
  operator util::json::Json() const;  // NOLINT(google-explicit-constructor)
};

// "code" = code, "text" = text, then every entry of extra (an entry named "code" or "text"
// replaces the one set first). extra may be null or an object.
BGJsonResult NewJsonResult(long long code, const std::string& text,
                           const util::json::Json& extra = nullptr);
BGJsonResult SuccessResult(const util::json::Json& extra = nullptr);
BGJsonResult ErrorResult(const std::string& text);

}  // namespace server
