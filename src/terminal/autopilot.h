// The autopilot terminal: works on agent events without a person in the loop.
// The inbox prefers it over every other terminal. It runs one conversation,
// "default", kept across restarts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/autopilot/server.h"
#include "terminal/session_manager.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

struct AutopilotConfig {
  std::string host;
  int port = 0;
  bool auto_open = false;
  std::vector<std::string> allowed_hosts;
  std::string access_token;  // required of the page's streams and posts (http/server.h); empty: none
};

class AutopilotTerminal : public Terminal {
 public:
  // Registers the terminal. A page server needs settings with a host.
  static Result<std::shared_ptr<AutopilotTerminal>> New(const TerminalOptions& options,
                                                        const std::optional<AutopilotConfig>& settings);

  Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                     const ProcessOptions& options) override;
  // Serves the page until ctx is cancelled; without one just waits.
  Status Start(const Context& ctx) override;
  std::string Type() const override { return "autopilot"; }

  session::Session& session() { return *session_; }
  // The page server, or none.
  platform::autopilot::Server* server() { return server_.get(); }

 private:
  AutopilotTerminal() = default;
  std::shared_ptr<SessionManager> sessions_;
  std::shared_ptr<session::Session> session_;
  std::unique_ptr<platform::autopilot::Server> server_;
};

}  // namespace tarnwick::terminal
