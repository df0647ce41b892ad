#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace common {

// The one error type. A default-constructed Error means success; a failed one carries its text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // True when this holds an error.
  explicit operator bool() const noexcept { return failed_; }
  bool ok() const noexcept { return !failed_; }
  const std::string& text() const noexcept { return text_; }

  friend bool operator==(const Error& a, const Error& b) {
    return a.failed_ == b.failed_ && a.text_ == b.text_;
  }

 private:
  bool failed_ = false;
  std::string text_;
};

// A value and the error of producing it; when `error` is set, `value` is left default.
template <typename T>
struct Result {
  T value{};
  Error error;
};

// An error for a failed system call on a path, worded like "open /proc/x: No such file or directory".
Error SystemError(std::string_view op, std::string_view path, int errnum);

}  // namespace common
