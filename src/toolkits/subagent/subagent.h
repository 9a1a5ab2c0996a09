// The sub-agent toolkit: folders with an AGENT.toml each (system prompt,
// model settings, toolkits). The model hands a sub-agent a prompt; the
// sub-agent answers from a conversation of its own, a sub-session of the
// calling session that continues across calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "toolkit/registry.h"
#include "toolkit/toolkit.h"

namespace tarnwick::session {
class Session;
}

namespace tarnwick::toolkits {

struct SubAgent {
  config::Config config;
  std::shared_ptr<toolkit::Toolkit> client;  // its own toolkits
};

class SubAgentToolkit : public toolkit::Toolkit {
 public:
  // Each argument is a directory of sub-agent folders (a later one's folder
  // replaces an earlier one of the same name); none: "subagents" beside the
  // configuration file, else under the data directory. A folder whose
  // toolkits lead back to a folder being built is refused. The factory
  // builds each sub-agent's own toolkits.
  static Result<std::unique_ptr<SubAgentToolkit>> New(const std::vector<std::string>& args,
                                                      const std::string& config_dir,
                                                      const toolkit::ToolkitFactory& factory);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }
  void Close() override;

  const std::map<std::string, SubAgent>& subagents() const { return subagents_; }

  // The parent's sub-session for the sub-agent, made on first use.
  Result<std::shared_ptr<session::Session>> CreateSubSession(session::Session& parent, const std::string& name);

 private:
  SubAgentToolkit() = default;

  std::vector<mcp::Tool> tools_;
  std::map<std::string, SubAgent> subagents_;
  std::mutex sessions_mu_;  // the parents' sub-session maps
};

// The sub-agent's model settings: its own, each of URL and model taken from
// the parent's when it lacks it, the key too when the URL is the parent's,
// and all of the parent's when it sets none of the three.
config::LLMConfig SubAgentModel(const config::LLMConfig& own, const config::LLMConfig& parent);

}  // namespace tarnwick::toolkits
