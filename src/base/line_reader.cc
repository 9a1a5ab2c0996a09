#include "base/line_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace tarnwick {

Status LineReader::WaitReadable(const Context& ctx) {
  TRY(ctx.Err());
  if (!ctx.token().stop_possible()) return Ok();  // nothing can cancel: the read itself waits
  if (!wake_.valid()) {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) return Error::FromErrno(errno, "eventfd");
  }
  // The hook stays armed while the reads come with the same context (a
  // connection's reads do): one poll per wait, no registration per read.
  if (!hook_ || hooked_ != ctx.token()) {
    // Most waits with a new context find data at once: no need to arm.
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 0) > 0) return Ok();
    hook_.reset();
    hook_ = ctx.OnCancel([fd = wake_.get()] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
    hooked_ = ctx.token();
  }
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "poll");
    }
    // A wake from an earlier context that was cancelled: drain and go on.
    if (fds[1].revents != 0) {
      TRY(ctx.Err());
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
      continue;
    }
    if (fds[0].revents != 0) return Ok();
  }
}

Result<bool> LineReader::Fill(const Context& ctx) {
  TRY(WaitReadable(ctx));
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) {
      if (interruptible_) return Error("read interrupted", ErrorCode::kCanceled);
      continue;
    }
    if (n < 0) return Error::FromErrno(errno, "read");
    if (n == 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

Result<std::optional<std::string>> LineReader::ReadLine(const Context& ctx, size_t max_bytes) {
  std::optional<std::string_view> line = TRY(NextLine(ctx, max_bytes));
  if (!line) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*line));
}

Result<std::optional<std::string_view>> LineReader::NextLine(const Context& ctx, size_t max_bytes) {
  bool too_long = false;
  size_t scanned = 0;  // bytes after pos_ already known to hold no line end
  for (;;) {
    size_t nl = buffer_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      std::string_view line(buffer_.data() + pos_, nl - pos_);
      pos_ = nl + 1;
      if (too_long || line.size() > max_bytes) return Error("line too long", ErrorCode::kInvalidArgument);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return std::optional<std::string_view>(line);
    }
    scanned = buffer_.size() - pos_;
    if (scanned > max_bytes) {  // drop the oversized part, keep looking for its end
      too_long = true;
      buffer_.clear();
      pos_ = 0;
      scanned = 0;
    }
    bool more = TRY(Fill(ctx));
    if (!more) {
      // A last line too long is told as such, even when all of it was dropped.
      if (too_long) {
        pos_ = buffer_.size();
        return Error("line too long", ErrorCode::kInvalidArgument);
      }
      if (pos_ >= buffer_.size()) return std::optional<std::string_view>();
      // The last line, with no line end: kept as it is.
      std::string_view last(buffer_.data() + pos_, buffer_.size() - pos_);
      pos_ = buffer_.size();
      return std::optional<std::string_view>(last);
    }
  }
}

Result<std::optional<char>> LineReader::ReadByte(const Context& ctx) {
  if (pos_ >= buffer_.size()) {
    bool more = TRY(Fill(ctx));
    if (!more) return std::optional<char>();
  }
  return std::optional<char>(buffer_[pos_++]);
}

}  // namespace tarnwick
