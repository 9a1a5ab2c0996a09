// The QQ toolkit: send_c2c_message and send_group_message through a QQ bot
// and, with -with-receiver, the bot's incoming messages raised as agent
// events (for an agent without a QQ terminal, such as autopilot).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/qq/client.h"
#include "platform/qq/receiver.h"
#include "toolkit/host.h"
#include "toolkit/toolkit.h"

namespace tarnwick::toolkits {

class QQToolkit : public toolkit::Toolkit {
 public:
  // Settings come from the flags, then the entry's env map, then the
  // process environment.
  // The host says whether a terminal already serves the bot.
  static Result<std::unique_ptr<QQToolkit>> New(const std::vector<std::string>& args, const config::StringMap& env,
                                                const toolkit::ToolkitHost& host = {},
                                                platform::qq::ReceiverOptions receiver = {});

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void SetAgentEventHandler(event::AgentEventHandler handler) override { handler_.Set(std::move(handler)); }
  bool HasReceiver() const override { return receiver_ != nullptr; }
  Status StartReceiver(const Context& ctx) override;

 private:
  QQToolkit() = default;

  std::vector<mcp::Tool> tools_;
  std::shared_ptr<platform::qq::Client> client_;
  std::unique_ptr<platform::qq::Receiver> receiver_;
  toolkit::EventHandlerSlot handler_;
  std::function<bool(const std::string&, const std::string&)> serves_bot_;
};

}  // namespace tarnwick::toolkits
