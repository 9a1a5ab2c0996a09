// Errors are values. An Error carries its own message, a code and an optional
// cause; its text is "message: cause: ...", the way wrapped errors print
// everywhere in tarnwick. Result<T> holds either a value or an Error, and
// TRY(expr) returns the error of expr early or yields its value.
//
//   Result<Config> Load(const std::string& path) {
//     std::string text = TRY(ReadFile(path).Wrapf("failed to read config file {}", path));
//     ...
//   }
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick {

// What kind of failure an error chain carries; tested with Error::Is.
enum class ErrorCode {
  kUnknown,
  kCanceled,          // the operation's context was cancelled
  kDeadlineExceeded,  // the operation's context passed its deadline, or a time-out hit
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kInvalidArgument,
  kEndOfFile,
  kRejected,         // a peer refused the request as it stands; sending it again cannot succeed
  kTooLarge,         // the request is larger than the peer takes (a model's context window); a smaller one may succeed
  kUnauthenticated,  // the peer wants credentials we do not hold yet (a person has to sign in)
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown)
      : message_(std::move(message)), code_(code) {}

  template <class... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
  }
  // "context canceled" and "context deadline exceeded".
  static Error Canceled();
  static Error DeadlineExceeded();
  // "what: strerror(err)" with the code that matches err (ENOENT: kNotFound, ...).
  static Error FromErrno(int err, std::string_view what);

  // A new error "message: this"; the code of the chain is kept reachable.
  Error Wrap(std::string message) const&;
  Error Wrap(std::string message) &&;
  template <class... Args>
  Error Wrapf(fmt::format_string<Args...> format, Args&&... args) && {
    return std::move(*this).Wrap(fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  Error Wrapf(fmt::format_string<Args...> format, Args&&... args) const& {
    return Wrap(fmt::format(format, std::forward<Args>(args)...));
  }

  // The whole chain as one text.
  std::string ToString() const;
  // This error's own message and code, without the cause.
  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause has the code.
  bool Is(ErrorCode code) const;
  // True for cancellation or a passed deadline anywhere in the chain.
  bool IsCancellation() const { return Is(ErrorCode::kCanceled) || Is(ErrorCode::kDeadlineExceeded); }

 private:
  std::string message_;
  ErrorCode code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Wraps the error (if any) with a message; a value passes through.
  template <class... Args>
  Result Wrapf(fmt::format_string<Args...> format, Args&&... args) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().Wrapf(format, std::forward<Args>(args)...);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  template <class... Args>
  Result Wrapf(fmt::format_string<Args...> format, Args&&... args) && {
    if (ok()) return std::move(*this);
    return std::move(*error_).Wrapf(format, std::forward<Args>(args)...);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace tarnwick

// Evaluates a Result expression; returns its error from the enclosing function,
// or yields its value.
#define TRY(expr)                                               \
  ({                                                            \
    auto _tw_result = (expr);                                   \
    if (!_tw_result.ok()) return std::move(_tw_result).error(); \
    std::move(_tw_result).value();                              \
  })

template <>
struct fmt::formatter<tarnwick::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const tarnwick::Error& e, Ctx& ctx) const {
    std::string text = e.ToString();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
