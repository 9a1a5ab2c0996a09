// The Model Context Protocol records the program works with: tool
// descriptors and tool call results, with their JSON forms.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarnwick::mcp {

// The protocol versions spoken, newest first.
inline constexpr const char* kLatestProtocolVersion = "2025-11-25";
const std::vector<std::string>& SupportedProtocolVersions();
bool IsSupportedProtocolVersion(const std::string& version);

struct Tool {
  std::string name;
  std::string description;
  Json input_schema = Json::object();  // a JSON Schema object
};

struct Content {
  std::string type;  // "text" or "image" (others pass through untouched)
  std::string text;
  std::string data;  // base64, for images
  std::string mime_type;
  Json raw;  // the whole item as received, for other types
};

struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;
};

Json ToJson(const Tool& tool);
Result<Tool> ToolFromJson(const Json& value);
// The result as compact JSON text, laid out as a document of it would be:
// {"content":[...],"isError":true}, isError only when set.
std::string EncodeCallToolResult(const CallToolResult& result);
Result<CallToolResult> CallToolResultFromJson(const Json& value);

}  // namespace tarnwick::mcp
