// The filesystem toolkit: list, search, read, write, edit, copy, move and
// delete files inside the allowed directories.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/toolkit.h"
#include "toolkits/common/path_guard.h"

namespace tarnwick::toolkits {

class FilesystemToolkit : public toolkit::Toolkit {
 public:
  // Each argument is one allowed directory; none allows every path.
  static Result<std::unique_ptr<FilesystemToolkit>> New(const std::vector<std::string>& args);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }

 private:
  FilesystemToolkit() = default;
  Result<mcp::CallToolResult> Run(const Context& ctx, const std::string& name, const Json& args);
  mcp::CallToolResult Tree(const Context& ctx, const Json& args);
  mcp::CallToolResult SearchFiles(const Context& ctx, const Json& args);
  mcp::CallToolResult SearchWithinFiles(const Context& ctx, const Json& args);
  mcp::CallToolResult GetFileInfo(const Json& args);
  mcp::CallToolResult ReadFile(const Context& ctx, const Json& args);
  mcp::CallToolResult WriteFile(const Json& args);
  mcp::CallToolResult CopyFile(const Json& args);
  mcp::CallToolResult MoveFile(const Json& args);
  mcp::CallToolResult DeleteFile(const Json& args);
  mcp::CallToolResult ReplaceInFile(const Json& args);
  mcp::CallToolResult EditLines(const Json& args);

  PathGuard guard_;
  std::vector<mcp::Tool> tools_;
};

// Glob matching of a base name: "*", "?" and "[...]" classes ("^" or "!"
// negates); a malformed pattern matches nothing.
bool GlobMatch(const std::string& pattern, const std::string& name);

// Expands "$1", "${1}", "$name", "${name}" and "$$" in a replacement template
// with the groups of one match (named groups by their index in names).
std::string ExpandTemplate(std::string_view tmpl, const std::vector<std::string_view>& groups,
                           const std::map<std::string, int>& names);

}  // namespace tarnwick::toolkits
