// The console platform: a writer to standard output shared by the agent's
// console tools, and a receiver that turns input lines into messages.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "event/agent_event.h"

namespace tarnwick::platform::console {

struct Message {
  std::string text;  // one input line
};

using MessageHandler = std::function<void(const Context&, const Message&)>;

class Client {
 public:
  Client(int in_fd, int out_fd) : in_(in_fd), out_(out_fd) {}
  // Writes the text unchanged; writes are serialised.
  void Print(const std::string& text);
  // Writes the text and a newline.
  void SendMessage(const std::string& text);
  int In() const { return in_; }
  int Out() const { return out_; }

 private:
  int in_, out_;
  std::mutex mu_;
};

// Reads standard input line by line and hands each non-empty line to the
// handler, one at a time, until ctx is cancelled or the input ends. A line
// over 1 MiB is skipped with a warning.
Status ReceiveLines(const Context& ctx, const MessageHandler& handler);
// The same over another source of lines (tests).
using ReadLineFn = std::function<Result<std::optional<std::string>>(const Context&, size_t max_bytes)>;
Status ReceiveLines(const Context& ctx, const ReadLineFn& read_line, const MessageHandler& handler);

// The agent event of a console line.
event::AgentEvent EventFromMessage(const Message& message);

}  // namespace tarnwick::platform::console
