// The aggregation of all configured toolkits into one Toolkit: one flat,
// filtered, collision-free tool list, each call routed to the owning toolkit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "toolkit/registry.h"

namespace tarnwick::toolkit {

struct ToolDetail {
  std::string name;
  std::string description;
};

struct ServerToolsDetail {
  std::string name;  // display name: the entry's name, else its endpoint
  std::string description;
  std::string endpoint;
  std::vector<ToolDetail> tools;  // final names
  bool disallow_agent_event = false;
};

class ToolkitSet : public Toolkit {
 public:
  ~ToolkitSet() override;

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override;
  std::vector<openai::ToolDefinition> ConvertToOpenAITools() override;
  // Stops the receivers and the sign-ins still waiting, then closes every
  // toolkit in order.
  void Close() override;
  // Hands each toolkit that may raise agent events a handler that fills an
  // empty Source with the toolkit's display name.
  void SetAgentEventHandler(event::AgentEventHandler handler) override;
  // Starts one thread per toolkit receiver; they run until ctx is cancelled or Close.
  void StartReceivers(const Context& ctx);
  // Waits, at most `limit`, until every server that waited for a person to
  // sign in has joined or failed: where nothing else can start first (a
  // task, the MCP server modes), the start waits for them.
  void WaitForSignIns(std::chrono::milliseconds limit);

  std::vector<ServerToolsDetail> GetServerToolsInfo() const;
  const std::vector<config::MCPServerInfo>& servers() const { return servers_; }
  size_t tool_count() const;

 private:
  friend std::unique_ptr<ToolkitSet> NewToolkitSet(const std::vector<config::MCPServerInfo>&, const ToolkitFactory&);
  ToolkitSet() = default;

  struct Route {
    size_t client;         // index into clients_
    std::string original;  // the toolkit's own name for the tool
    std::string owner;     // display name of the owner
  };
  struct Candidate;
  struct Attempt;

  // Offers the candidates' tools under their final names; a name offered
  // already stays with its owner.
  void AdmitLocked(std::vector<Candidate> candidates);
  // A server that connected after a sign-in: its tools join the set.
  void JoinLate(std::shared_ptr<Attempt> attempt);
  void WireAgentEventsLocked(size_t client);
  void StartReceiverLocked(size_t client);

  std::vector<config::MCPServerInfo> servers_;  // fixed once built
  mutable std::mutex mu_;                       // everything below
  std::condition_variable changed_;             // built_ or signing_in_
  bool built_ = false;
  int signing_in_ = 0;  // servers waiting for a person to sign in
  std::vector<std::unique_ptr<Toolkit>> clients_;
  std::vector<mcp::Tool> tools_;
  std::vector<openai::ToolDefinition> definitions_;  // of tools_
  std::map<std::string, Route> routes_;              // by final name
  std::vector<ServerToolsDetail> server_details_;    // one per client
  event::AgentEventHandler handler_;

  Context sign_in_ctx_ = Context::WithCancel(Context::Background());  // ends the sign-ins still waiting
  std::vector<std::thread> sign_ins_;
  Context receivers_ctx_;
  bool receivers_started_ = false;
  std::vector<std::thread> receivers_;
  bool closed_ = false;
};

// Builds every entry in order; entries that fail are logged and skipped. An
// entry whose server waits for a person to sign in joins when the sign-in
// completes, and the set is returned meanwhile.
std::unique_ptr<ToolkitSet> NewToolkitSet(const std::vector<config::MCPServerInfo>& servers,
                                          const ToolkitFactory& factory);

// A tool name as the chat-completions API accepts it: letters, digits, "_"
// and "-", at most 64 characters.
bool IsValidToolName(const std::string& name);
std::string SanitizeToolName(const std::string& name);

struct ToolkitDetail {
  std::string name;
  std::string description;
  std::vector<ToolDetail> tools;
};

// One detail per toolkit of an aggregation; for another client, one detail
// named after the first entry of servers.
std::vector<ToolkitDetail> ToolkitDetails(const std::vector<config::MCPServerInfo>& servers, Toolkit& client);
// "\n\nAvailable Toolkits:\n" + the toolkits and their tool names as JSON + "\n".
std::string ToolkitsBriefPrompt(const std::vector<config::MCPServerInfo>& servers, Toolkit& client);

}  // namespace tarnwick::toolkit
