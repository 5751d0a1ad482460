/*
 * Builds the reply envelope for handlers; the success and error builders both go through
 * NewJsonResult.
 */
#include "server/result.h"

namespace server {

BGJsonResult::operator util::json::Json() const {
  util::json::Json j = util::json::Json::object();
  j["custom"] = Custom;
  j["status"] = Status;
  return j;
}

BGJsonResult NewJsonResult(long long code, const std::string& text, const util::json::Json& extra) {
  BGJsonResult r;
  r.Custom["code"] = code;
  r.Custom["text"] = text;
  // The default null is not an object and adds nothing; {"now": 5} with code 1 gives code 1, now 5
  // and text.
  if (extra.is_object()) {
    for (const auto& [key, value] : extra.items()) r.Custom[key] = value;
  }
  r.Status["code"] = 200;
  r.Status["text"] = "success";
  return r;
}

BGJsonResult SuccessResult(const util::json::Json& extra) {
  return NewJsonResult(1, "success", extra);
}

BGJsonResult ErrorResult(const std::string& text) { return NewJsonResult(-1, text); }

}  // namespace server
