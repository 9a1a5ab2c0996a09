// The command toolkit: runs one executable without a shell, under allow and
// deny lists, refusing a shell given an inline script unless that shell is
// explicitly allowed. The Node.js toolkit runs a script with node.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"
#include "toolkits/common/sandbox.h"

namespace tarnwick::toolkits {

class CommandToolkit : public toolkit::Toolkit {
 public:
  // Flags: -workdir, -allow, -deny (comma-separated names), -pass-env
  // (secret-looking variables the commands may still see; see base/child_env.h),
  // and the sandbox's (toolkits/common/sandbox.h; network off by default).
  static Result<std::unique_ptr<CommandToolkit>> New(const std::vector<std::string>& args);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }

 private:
  CommandToolkit() = default;
  std::vector<mcp::Tool> tools_;
  std::string work_dir_;
  std::vector<std::string> allow_items_, deny_items_;
  std::set<std::string> allow_set_, deny_set_;
  std::vector<std::string> pass_env_;
  ToolkitSandbox sandbox_;
};

class NodeJSToolkit : public toolkit::Toolkit {
 public:
  // The first argument, when given, is the working directory; else the
  // temporary directory. "-pass-env=A,B" passes secret-looking variables
  // on; "-sandbox=", "-network", "-sandbox-rw=", "-sandbox-ro=" set the sandbox.
  static Result<std::unique_ptr<NodeJSToolkit>> New(const std::vector<std::string>& args);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }

 private:
  NodeJSToolkit() = default;
  std::vector<mcp::Tool> tools_;
  std::string work_dir_;
  std::vector<std::string> pass_env_;
  ToolkitSandbox sandbox_;
};

// "C:\Tools\Git.EXE", "'git'" and "git" all give "git".
std::string normalizeCommandName(const std::string& name);
// Comma-separated names, normalised, without empties and repeats, in order.
std::vector<std::string> parseCommandList(const std::string& text);
// A shell given an inline script: "sh -c", "bash -lc", "cmd /c", "pwsh -Command" and the like.
bool isDangerousShellMode(const std::string& normalized_name, const std::vector<std::string>& args);

}  // namespace tarnwick::toolkits
