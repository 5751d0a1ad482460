// Errors as values: a Status is either OK or carries the text that callers log or show. System
// errors read in one style everywhere: "<op> <path>: <errno text in lower case>".
//
//   util::Status st = util::Unzip(src, dest);
//   if (!st.ok()) LOG_ERROR("更新失败,{}", st.message());
//   return util::Status::Error(util::PathErrorText("open", path, errno));
#pragma once

#include <string>
#include <string_view>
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

// The system's text for an errno value, starting in lower case ("permission denied").
std::string ErrnoText(int err);

// "<op> <path>: <system error text>", e.g. "open /x: no such file or directory".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace util
