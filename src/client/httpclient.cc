#include "client/httpclient.h"

namespace client {

PostResult DoPostEx(const std::string&, const std::string&, long long) {
  return {"", util::Status::Error("not implemented")};
}
PostResult DoPost(const std::string&, const std::string&) {
  return {"", util::Status::Error("not implemented")};
}
PostResult DoPostJson(const std::string&, const util::json::Json&) {
  return {"", util::Status::Error("not implemented")};
}
util::Status DownFile(const std::string&, const std::string&) {
  return util::Status::Error("not implemented");
}
UploadResult UploadFilesWithParams(const std::vector<std::string>&, const std::string&,
                                   const std::string&, const std::map<std::string, std::string>&) {
  return {"", 0, util::Status::Error("not implemented")};
}

}  // namespace client
