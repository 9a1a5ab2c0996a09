// A toolkit for tests: tools with scripted handlers, calls recorded, agent
// events raised on demand, and an optional receiver.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "toolkit/args.h"
#include "toolkit/toolkit.h"

namespace tarnwick::testing {

class FakeToolkit : public toolkit::Toolkit {
 public:
  using Handler = std::function<Result<mcp::CallToolResult>(const Context&, const Json&)>;

  // A tool whose handler answers "<name> ok" unless one is given.
  FakeToolkit& Tool(const std::string& name, Handler handler = nullptr, const std::string& description = "");

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void Close() override { closed = true; }
  void SetAgentEventHandler(event::AgentEventHandler handler) override { handler_ = std::move(handler); }
  bool HasReceiver() const override { return receiver != nullptr; }
  Status StartReceiver(const Context& ctx) override { return receiver(ctx); }

  void Raise(const event::AgentEvent& e) {
    if (handler_) handler_(e);
  }
  bool has_handler() const { return handler_ != nullptr; }

  struct Call {
    std::string name;
    Json args;
    bool had_session;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool closed = false;
  std::function<Status(const Context&)> receiver;

 private:
  std::vector<mcp::Tool> tools_;
  std::map<std::string, Handler> handlers_;
  event::AgentEventHandler handler_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace tarnwick::testing
