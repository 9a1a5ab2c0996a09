// The skills toolkit: skill folders, each with a SKILL.md whose front
// matter describes the skill; the model reads SKILL.md or another file of a
// folder. Only regular files inside the folder (links resolved) of at most
// 1 MiB are read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"

namespace tarnwick::toolkits {

struct SkillInfo {
  std::string name;         // the folder's name
  std::string description;  // from the front matter
  std::string file_path;    // its SKILL.md
};

class SkillsToolkit : public toolkit::Toolkit {
 public:
  static constexpr size_t kMaxFileBytes = 1 << 20;

  // Each argument is a skill directory, searched in order; none: "skills"
  // beside the configuration file, else under the data directory.
  static Result<std::unique_ptr<SkillsToolkit>> New(const std::vector<std::string>& args,
                                                    const std::string& config_dir);

  Result<mcp::CallToolResult> CallTool(const Context& ctx, const std::string& name, const Json& args) override;
  std::vector<mcp::Tool> GetTools() override { return tools_; }

  const std::vector<SkillInfo>& skills() const { return skills_; }

 private:
  SkillsToolkit() = default;
  mcp::CallToolResult GetSkillContent(const Json& args);

  std::vector<mcp::Tool> tools_;
  std::vector<SkillInfo> skills_;  // in scan order
  std::vector<std::string> dirs_;
};

// The "description:" of a SKILL.md's front matter ("" without one); an
// error when the file cannot be read or has a line over 64 KiB.
Result<std::string> ParseSkillDescription(const std::string& path);

}  // namespace tarnwick::toolkits
