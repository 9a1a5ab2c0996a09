// The Feishu toolkit: people, chats, messages, the cloud space, documents,
// Bitable and calendars of a Feishu workspace, in groups switched on by
// flags, and with -with-receiver the bot's incoming messages raised as agent
// events (for an agent without a Feishu terminal, such as autopilot).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/feishu/client.h"
#include "platform/feishu/receiver.h"
#include "toolkit/host.h"
#include "toolkit/toolkit.h"
#include "toolkits/feishu/request.h"

namespace tarnwick::toolkits {

class FeishuToolkit : public toolkit::Toolkit {
 public:
  // Settings come from the flags, then the entry's env map, then the
  // process environment.
  // The host says whether a terminal already serves the app.
  static Result<std::unique_ptr<FeishuToolkit>> New(const std::vector<std::string>& args, const config::StringMap& env,
                                                    const toolkit::ToolkitHost& host = {},
                                                    platform::feishu::ReceiverOptions receiver = {});

  // Only the tools of the switched-on groups run; any other name is unknown.
  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void SetAgentEventHandler(event::AgentEventHandler handler) override { handler_.Set(std::move(handler)); }
  bool HasReceiver() const override { return receiver_ != nullptr; }
  Status StartReceiver(const Context& ctx) override;

 private:
  FeishuToolkit() = default;

  std::vector<mcp::Tool> tools_;
  std::map<std::string, feishu::ToolRun> runs_;
  feishu::Limits limits_;
  std::shared_ptr<platform::feishu::Client> client_;
  std::unique_ptr<platform::feishu::Receiver> receiver_;
  toolkit::EventHandlerSlot handler_;
  std::function<bool(const std::string&, const std::string&)> serves_bot_;
};

// The agent event of a message the toolkit's receiver hands on.
event::AgentEvent FeishuEventFromMessage(const platform::feishu::Message& message);

}  // namespace tarnwick::toolkits
