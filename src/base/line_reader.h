// Reads lines (or single bytes) from a file descriptor while staying
// responsive to a Context: a cancelled read returns at once with the
// context's error, and the bytes already buffered are kept for the next read.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/fd.h"
#include "base/result.h"

namespace tarnwick {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // A read interrupted by a signal (signals::Interrupt) fails with
  // kCanceled instead of going on; the buffered bytes stay. For a reader
  // that blocks with a context nothing cancels and is woken by its owner.
  void set_interruptible(bool on) { interruptible_ = on; }

  // The next line without its "\n" (or "\r\n"); none at the end of input.
  // A line longer than max_bytes is an error (the rest of it is skipped).
  Result<std::optional<std::string>> ReadLine(const Context& ctx, size_t max_bytes = 1 << 20);
  // The same line as a view into the reader's buffer, with no copy; it
  // stays valid until the next read.
  Result<std::optional<std::string_view>> NextLine(const Context& ctx, size_t max_bytes = 1 << 20);
  // The next byte; none at the end of input.
  Result<std::optional<char>> ReadByte(const Context& ctx);

 private:
  // Waits until fd_ is readable; the context's error when cancelled first.
  Status WaitReadable(const Context& ctx);
  // Reads what is available into buffer_; false at the end of input.
  Result<bool> Fill(const Context& ctx);

  int fd_;
  bool interruptible_ = false;
  UniqueFd wake_;  // made on the first wait, reused after
  // Writes to wake_ when the context of the last wait is cancelled.
  std::stop_token hooked_;
  CancelHook hook_;
  std::string buffer_;
  size_t pos_ = 0;
};

}  // namespace tarnwick
