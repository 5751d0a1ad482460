// Errors as values: a Status is either OK or carries the text that callers log or show.
//
//   util::Status st = util::Unzip(src, dest);
//   if (!st.ok()) LOG_ERROR("更新失败,{}", st.message());
#pragma once

#include <string>
#include <utility>

namespace util {

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}

  std::string message_;
  bool failed_ = false;
};

}  // namespace util
