// The console terminal: a person chats with the agent in the terminal the
// process runs in. Its conversation "default" survives restarts; when the
// interactive mode ends, the process ends.
#pragma once

#include <memory>

#include "platform/console/console.h"
#include "terminal/session_manager.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

class ConsoleTerminal : public Terminal {
 public:
  // Takes the "default" console session and registers the terminal.
  static std::shared_ptr<ConsoleTerminal> New(const TerminalOptions& options);

  Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                     const ProcessOptions& options) override;
  // Waits 3 seconds (so the other terminals' start-up lines come first), then
  // runs the interactive mode until it ends.
  Status Start(const Context& ctx) override;
  std::string Type() const override { return "console"; }

  platform::console::Client& client() { return client_; }
  std::chrono::milliseconds start_delay{std::chrono::seconds(3)};

 private:
  ConsoleTerminal() : client_(0, 1) {}
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<session::Session> session_;
  platform::console::Client client_;
};

}  // namespace tarnwick::terminal
