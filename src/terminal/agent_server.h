// The agent server terminal: the agent itself offered as one MCP tool,
// "chat", over standard input/output or streamable HTTP. All callers share
// one conversation.
#pragma once

#include <memory>
#include <string>

#include "mcp/server.h"
#include "session/session.h"
#include "terminal/terminal.h"

namespace tarnwick::terminal {

class AgentServerTerminal : public Terminal {
 public:
  // transport "http" serves at address; anything else, standard input/output.
  // access_token: required of HTTP clients when not empty (http/server.h).
  static std::shared_ptr<AgentServerTerminal> New(const TerminalOptions& options, const std::string& transport,
                                                  const std::string& address, const std::string& access_token = "");

  Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                     const ProcessOptions& options) override;
  Status Start(const Context& ctx) override;
  std::string Type() const override { return "agent-server"; }

  mcp::Server& server() { return *server_; }
  session::Session& session() { return *session_; }

 private:
  AgentServerTerminal() = default;
  std::shared_ptr<session::Session> session_;
  std::unique_ptr<mcp::Server> server_;
  std::string transport_;
  std::string address_;
  std::string access_token_;
};

}  // namespace tarnwick::terminal
