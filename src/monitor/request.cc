#include "monitor/request.h"

namespace monitor {

util::StatusOr<Request> DecodeRequest(std::string_view, size_t) {
  return util::Status::Error(util::Code::kInvalid, "not available");
}

}  // namespace monitor
