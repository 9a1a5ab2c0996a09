// The console messaging toolkit: lines typed on standard input become agent
// events (for an agent on autopilot), and send_message prints on standard
// output. In the stdio MCP modes, where standard input and output carry the
// protocol, it reads nothing and prints on standard error.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "toolkit/toolkit.h"

namespace tarnwick::toolkits {

class ConsoleToolkit : public toolkit::Toolkit {
 public:
  static Result<std::unique_ptr<ConsoleToolkit>> New(const std::vector<std::string>& args);
  // With the input and output given (tests); read_line null: no receiver.
  static Result<std::unique_ptr<ConsoleToolkit>> New(const std::vector<std::string>& args, int out_fd,
                                                     platform::console::ReadLineFn read_line);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void SetAgentEventHandler(event::AgentEventHandler handler) override;
  bool HasReceiver() const override { return read_line_ != nullptr; }
  Status StartReceiver(const Context& ctx) override;

 private:
  ConsoleToolkit() = default;

  std::vector<mcp::Tool> tools_;
  std::unique_ptr<platform::console::Client> client_;
  platform::console::ReadLineFn read_line_;  // null without a receiver
  std::mutex mu_;
  event::AgentEventHandler handler_;
};

}  // namespace tarnwick::toolkits
