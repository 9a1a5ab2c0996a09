/*
 * Tool name, description and input schema are copied unchanged, so names must already suit the
 * model when they arrive.
 */
#include "toolkit/toolkit.h"

namespace tarnwick::toolkit {

std::vector<openai::ToolDefinition> convertMCPToolsToOpenAI(const std::vector<mcp::Tool>& tools) {
  std::vector<openai::ToolDefinition> defs;
  defs.reserve(tools.size());
  for (const mcp::Tool& t : tools) defs.push_back(openai::ToolDefinition{t.name, t.description, t.input_schema});
  return defs;
}

}  // namespace tarnwick::toolkit
