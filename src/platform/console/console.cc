/*
 * Writes whole texts to a file descriptor and feeds input lines, one by one, to a message handler.
 */
#include "platform/console/console.h"

#include <unistd.h>

#include <cerrno>

#include "logger/logger.h"
#include "ui/line_editor.h"

namespace tarnwick::platform::console {

// The lock spans the whole loop, since write may take only part of the text and another thread's
// output could otherwise land in between. An error other than EINTR drops the rest without telling
// the caller.
void Client::Print(const std::string& text) {
  std::lock_guard lock(mu_);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(out_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Joined first, so that text and newline go out under one lock.
void Client::SendMessage(const std::string& text) { Print(text + "\n"); }

Status ReceiveLines(const Context& ctx, const MessageHandler& handler) {
  return ReceiveLines(
      ctx, [](const Context& c, size_t max_bytes) { return ui::Stdin::Get().ReadLine(c, max_bytes); }, handler);
}

// The handler runs on this thread; the next line is read only after it returns.
Status ReceiveLines(const Context& ctx, const ReadLineFn& read_line, const MessageHandler& handler) {
  if (!handler) return Error("console receiver: message handler is required");
  constexpr size_t kMaxLine = 1 << 20;
  for (;;) {
    Result<std::optional<std::string>> line = read_line(ctx, kMaxLine);
    // An overlong line is skipped, but not after cancellation, which must end the loop.
    if (!line.ok() && line.error().Is(ErrorCode::kInvalidArgument) && !ctx.Done()) {
      logger::Warning("Console receiver: skipped an input line longer than {} bytes", kMaxLine);
      continue;
    }
    if (!line.ok()) return std::move(line).error();
    // No value means end of input, unlike an empty line, which is skipped below.
    if (!line->has_value()) {
      if (logger::VerboseMode) logger::Info("Console receiver: stdin closed (EOF)");
      return Ok();
    }
    if ((*line)->empty()) continue;
    handler(ctx, Message{**line});
  }
}

event::AgentEvent EventFromMessage(const Message& message) {
  event::AgentEvent e;
  e.reply_hint = "User input from console stdin, you MUST reply via Console tool";
  e.content = message.text;
  e.local = true;
  return e;
}

}  // namespace tarnwick::platform::console
