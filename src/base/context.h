// Context carries cancellation, a deadline and request-scoped values through
// every long operation and across threads. A handle is cheap to copy; copies
// share one state. Cancelling a context cancels every context derived from it,
// never its parent. A passed deadline cancels with "context deadline exceeded".
//
// Blocking I/O hooks in with OnCancel: a curl transfer, a child process or a
// socket registers a callback that interrupts it, and the hook's destructor
// unregisters it (waiting for a callback already running on another thread).
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick {

using CancelHook = std::unique_ptr<std::stop_callback<std::function<void()>>>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline, no values.
  static Context Background();
  static Context WithCancel(const Context& parent);
  static Context WithDeadline(const Context& parent, Clock::time_point deadline);
  static Context WithTimeout(const Context& parent, Clock::duration timeout);
  // Shares the parent's cancellation; Value(key) finds value here first.
  static Context WithValue(const Context& parent, std::string key, std::any value);

  Context() : Context(Background()) {}

  // Cancels this context with "context canceled". Acts only on contexts made
  // by WithCancel, WithDeadline or WithTimeout; repeated calls do nothing.
  void Cancel() const;

  bool Done() const;
  // Ok while running; afterwards the reason: Canceled or DeadlineExceeded.
  Status Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `timeout` passes; true when done.
  bool WaitFor(Clock::duration timeout) const;
  // Blocks until the context is done (for ever on Background).
  void Wait() const;

  // Runs fn once when the context is cancelled, at once when it already is.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;
  // For interruptible waits (std::condition_variable_any) and std::jthread.
  std::stop_token token() const;

  // The nearest value stored under key, or null.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct CancelState;
  struct Node;

 private:
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Context Derive(const Context& parent, std::optional<Clock::time_point> deadline);

  std::shared_ptr<const Node> node_;
};

}  // namespace tarnwick
