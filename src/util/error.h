// Errors as values: a Status is either OK or carries a code that callers act on and the text that
// they log or show; a StatusOr<T> is a value or the Status of why there is none. System errors read
// in one style everywhere: "<op> <path>: <errno text in lower case>".
//
//   util::Status st = util::Unzip(src, dest);
//   if (!st.ok()) LOG_ERROR("更新失败,{}", st.message());
//   return util::Status::Error(util::PathErrorText("open", path, errno));
//
//   util::StatusOr<int> fd = Connect(host, port);
//   if (!fd.ok() && fd.status().code() == util::Code::kTimeout) retryLater();
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// What kind of failure a Status reports: only the distinctions callers act on.
enum class Code {
  kOk,
  kUnknown,    // a failure no caller tells apart from others (Status::Error without a code)
  kInvalid,    // the input or a setting is malformed or out of range
  kNotFound,   // a file, name or address does not exist
  kIo,         // reading, writing or talking to a peer failed
  kTimeout,    // a limit on waiting ran out
  kRefused,    // the peer answered no (connection refused, access refused)
  kCancelled,  // the caller asked the work to stop
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Error(Code::kUnknown, std::move(message)); }
  // A code of kOk is taken as kUnknown: an error is never OK.
  static Status Error(Code code, std::string message) {
    return Status(code == Code::kOk ? Code::kUnknown : code, std::move(message));
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : message_(std::move(message)), code_(code) {}

  std::string message_;
  Code code_ = Code::kOk;
};

// A value, or the error that kept it from being made. Constructed from a T (ok) or from a failed
// Status; a StatusOr made from an OK Status holds no value and reports kUnknown.
template <class T>
class [[nodiscard]] StatusOr {
 public:
  StatusOr(T value) : value_(std::move(value)) {}  // NOLINT: implicit, like returning a T
  StatusOr(Status status)                          // NOLINT: implicit, like returning an error
      : status_(status.ok() ? Status::Error("no value") : std::move(status)) {}

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }

  // Only when ok().
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  Status status_;
  std::optional<T> value_;
};

// The system's text for an errno value, starting in lower case ("permission denied").
std::string ErrnoText(int err);

// "<op> <path>: <system error text>", e.g. "open /x: no such file or directory".
std::string PathErrorText(std::string_view op, std::string_view path, int err);

}  // namespace util
