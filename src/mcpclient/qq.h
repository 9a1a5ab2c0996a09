// The QQ toolkit: send_c2c_message and send_group_message through a QQ bot
// and, with -with-receiver, the bot's incoming messages raised as agent
// events (for an agent without a QQ terminal, such as autopilot).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "mcpclient/interface.h"
#include "platform/qq/client.h"
#include "platform/qq/receiver.h"

namespace tarnwick::mcpclient {

class QQClient : public MCPClient {
 public:
  // Settings come from the flags, then the entry's env map, then the
  // process environment.
  static Result<std::unique_ptr<QQClient>> New(const std::vector<std::string>& args, const config::StringMap& env,
                                               platform::qq::ReceiverOptions receiver = {});

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void SetAgentEventHandler(event::AgentEventHandler handler) override { handler_.Set(std::move(handler)); }
  bool HasReceiver() const override { return receiver_ != nullptr; }
  Status StartReceiver(const Context& ctx) override;

 private:
  QQClient() = default;

  std::vector<mcp::Tool> tools_;
  std::shared_ptr<platform::qq::Client> client_;
  std::unique_ptr<platform::qq::Receiver> receiver_;
  EventHandlerSlot handler_;
};

}  // namespace tarnwick::mcpclient
