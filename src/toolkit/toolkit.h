// The contract every toolkit fulfils, built-in or an external MCP server.
//
// What a toolkit may assume:
// - Calls arrive concurrently: the turns of several conversations, the
//   tools server's clients and a sub-agent may each call CallTool at once,
//   so a toolkit guards whatever state its calls share.
// - GetTools is called after construction and before any call; its list
//   does not change afterwards.
// - The program owns the toolkit (through a ToolkitSet or a std::unique_ptr)
//   and calls Close once, after the last call has returned and the
//   receivers have stopped; nothing is called after Close.
// - StartReceiver runs on a thread of its own until ctx is cancelled; the
//   agent event handler is set before it starts and may be called from any
//   thread the receiver uses.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "event/agent_event.h"
#include "mcp/types.h"
#include "openai/types.h"

namespace tarnwick::toolkit {

// The model's function definitions for tools, one to one and in order.
std::vector<openai::ToolDefinition> convertMCPToolsToOpenAI(const std::vector<mcp::Tool>& tools);

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  // Runs one tool. An error means the call could not be made at all; what
  // the model should read, failures included, is returned as a result.
  virtual Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& arguments) = 0;
  virtual std::vector<mcp::Tool> GetTools() = 0;
  virtual std::vector<openai::ToolDefinition> ConvertToOpenAITools() { return convertMCPToolsToOpenAI(GetTools()); }
  // Releases processes, connections and databases; called once at exit.
  virtual void Close() {}
  // Toolkits that raise agent events keep the handler; others ignore it.
  virtual void SetAgentEventHandler(event::AgentEventHandler handler) {}

  // The receiver capability: toolkits that receive messages from outside
  // run it until ctx is cancelled or the receiver fails.
  virtual bool HasReceiver() const { return false; }
  virtual Status StartReceiver(const Context& ctx) { return Ok(); }
};

// The agent event handler of a toolkit whose receiver raises events from its
// own tasks: set by the aggregation, read for each message.
class EventHandlerSlot {
 public:
  void Set(event::AgentEventHandler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  // A copy, so that no lock is held while the event is handled; empty until set.
  event::AgentEventHandler Get() const {
    std::lock_guard lock(mu_);
    return handler_;
  }

 private:
  mutable std::mutex mu_;
  event::AgentEventHandler handler_;
};

}  // namespace tarnwick::toolkit
