// The two MCP server modes over the configured toolkits: the toolkit hub
// (two tools: get_toolkit_tools and call_tool) and the flat tools server
// (every tool under its aggregated name). Both offer the system prompt.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config.h"
#include "mcp/server.h"
#include "toolkit/registry.h"
#include "toolkit/toolkit_set.h"

namespace tarnwick::hub {

struct ToolFilter {
  std::set<std::string> allowed, denied;
  // Not denied, and allowed when an allow list exists (denial wins).
  bool Allows(const std::string& tool) const;
};

class Hub {
 public:
  // Connects every entry; fails with "no MCP servers configured" or
  // "failed to connect to any MCP server".
  static Result<std::unique_ptr<Hub>> New(const std::vector<config::MCPServerInfo>& servers,
                                          const std::string& system_prompt, const toolkit::ToolkitFactory& factory);
  ~Hub();

  // Tools per toolkit name (all toolkits when names is empty); unknown names are left out.
  Json GetToolkitTools(const std::vector<std::string>& names);
  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& toolkit, const std::string& tool,
                                       const Json& params);
  void Close();

  // The MCP server offering the hub's two tools and the prompt.
  std::unique_ptr<mcp::Server> NewServer();

 private:
  Hub() = default;
  std::map<std::string, std::unique_ptr<toolkit::Toolkit>> clients_;
  std::map<std::string, ToolFilter> filters_;
  std::vector<std::pair<std::string, std::string>> toolkits_;  // name, description in configured order
  std::string system_prompt_;
};

// The flat tools server over an aggregated client.
std::unique_ptr<mcp::Server> NewToolsServer(std::shared_ptr<toolkit::ToolkitSet> client,
                                            const std::string& system_prompt);

// Adds the "system" prompt when the text is not empty.
void AddSystemPrompt(mcp::Server& server, const std::string& system_prompt);

}  // namespace tarnwick::hub
