// The task terminal: one task end to end without a person, with an optional
// JSON report of the result, every session event and the token usage.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/session.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

class TaskTerminal : public Terminal {
 public:
  // Makes the session ("task", "default") and registers the terminal.
  static std::shared_ptr<TaskTerminal> New(const TerminalOptions& options, const std::string& report_file);

  Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                     const ProcessOptions& options) override;
  Status Start(const Context& ctx) override { return Ok(); }
  std::string Type() const override { return "task"; }

  // Runs the task, saves the chat, writes the report; returns the turn's error.
  Status Run(const Context& ctx, const std::string& task);

  session::Session& session() { return *session_; }

 private:
  TaskTerminal() = default;
  std::shared_ptr<session::Session> session_;
  std::string report_file_;
};

}  // namespace tarnwick::terminal
