// The web messaging toolkit: a browser chat server of its own whose
// messages become agent events (for an agent on autopilot), and tools that
// show the model's Markdown in one browser's tabs or in all of them. No
// agent session stands behind these browsers and nothing is stored.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webchat/manager.h"
#include "toolkit/toolkit.h"

namespace tarnwick::toolkits {

class WebToolkit : public toolkit::Toolkit {
 public:
  static Result<std::unique_ptr<WebToolkit>> New(const std::vector<std::string>& args, const std::string& agent_name,
                                                 const std::string& locale_name);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void SetAgentEventHandler(event::AgentEventHandler handler) override;
  bool HasReceiver() const override { return with_receiver_; }
  // Serves the chat page until ctx is cancelled.
  Status StartReceiver(const Context& ctx) override;

  platform::webchat::Manager& server() { return *server_; }
  // Forgets browsers with no open tab that were idle longer than the
  // setting (-session-idle, 24h by default); called on every tool call.
  void DropIdleSessions();

 private:
  WebToolkit() = default;
  platform::webchat::ConnectionHandler Handler();
  void Touch(const std::string& id);
  // The browser whose cookie has this digest (the session_id the model sees).
  std::shared_ptr<platform::webchat::UserSession> UserByPublicId(const std::string& id);
  void Raise(event::AgentEvent e);

  std::vector<mcp::Tool> tools_;
  std::unique_ptr<platform::webchat::Manager> server_;
  bool with_receiver_ = true;
  std::chrono::nanoseconds idle_limit_{0};
  std::mutex mu_;
  event::AgentEventHandler handler_;
  std::map<std::string, std::chrono::steady_clock::time_point> last_seen_;
};

}  // namespace tarnwick::toolkits
