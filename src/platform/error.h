#pragma once
// Error base of the project. Every typed error carries a Korean message shown to the user,
// an optional English detail for diagnosis, a stable type name (what the failure
// classification reads) and optionally the error it was raised from.
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace priceloom {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message, std::optional<std::string> detail = std::nullopt);
  // the short class name, as the failure classification and diagnostics read it
  virtual std::string_view type_name() const noexcept { return "Error"; }
  const std::string& message() const noexcept { return message_; }
  const std::optional<std::string>& detail() const noexcept { return detail_; }
  // the error this one was raised from (or raised while handling), if any
  const std::exception_ptr& cause() const noexcept { return cause_; }
  void set_cause(std::exception_ptr cause) { cause_ = std::move(cause); }

 private:
  std::string message_;
  std::optional<std::string> detail_;
  std::exception_ptr cause_;
};

// Declares an error class with its stable type name.
#define PRICELOOM_ERROR_CLASS(Name, Base, TypeName)                                   \
  class Name : public Base {                                                            \
   public:                                                                              \
    using Base::Base;                                                                   \
    std::string_view type_name() const noexcept override { return TypeName; }          \
  }

PRICELOOM_ERROR_CLASS(InvalidValueError, Error, "ValueError");
PRICELOOM_ERROR_CLASS(RuntimeError, Error, "RuntimeError");
PRICELOOM_ERROR_CLASS(LookupFailedError, Error, "KeyError");
PRICELOOM_ERROR_CLASS(CancelledError, Error, "CancelledError");

// Short type name of any exception: Error::type_name(), or a Python-like name for
// standard exceptions (std::out_of_range -> "KeyError", std::invalid_argument -> "ValueError",
// nlohmann parse errors -> "JSONDecodeError", otherwise "Exception").
std::string error_type_name(const std::exception& e);

// The cause of an exception: Error::cause(), or the nested exception of std::nested_exception.
std::exception_ptr error_cause(const std::exception& e);

}  // namespace priceloom
