// The Weixin toolkit: send_message through an ilink bot and, with
// -with-receiver, the bot's incoming messages raised as agent events (for an
// agent without a Weixin terminal, such as autopilot).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/weixin/client.h"
#include "platform/weixin/receiver.h"
#include "toolkit/host.h"
#include "toolkit/toolkit.h"

namespace tarnwick::toolkits {

class WeixinToolkit : public toolkit::Toolkit {
 public:
  // Settings come from the flags, then the entry's env map, then the
  // process environment. The receiver keeps its cursor and the claimed user
  // in the data directory under agent_name.
  // The host says whether a terminal already serves the bot.
  static Result<std::unique_ptr<WeixinToolkit>> New(const std::vector<std::string>& args, const config::StringMap& env,
                                                    const std::string& agent_name,
                                                    const toolkit::ToolkitHost& host = {});

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void SetAgentEventHandler(event::AgentEventHandler handler) override { handler_.Set(std::move(handler)); }
  bool HasReceiver() const override { return receiver_ != nullptr; }
  Status StartReceiver(const Context& ctx) override;

 private:
  WeixinToolkit() = default;
  void OnMessage(const Context& ctx, const platform::weixin::Message& message);

  std::vector<mcp::Tool> tools_;
  std::shared_ptr<platform::weixin::Client> client_;
  std::unique_ptr<platform::weixin::Receiver> receiver_;
  toolkit::EventHandlerSlot handler_;
  std::function<bool(const std::string&, const std::string&)> serves_bot_;
};

}  // namespace tarnwick::toolkits
