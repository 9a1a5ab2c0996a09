// The Model Context Protocol records the program works with: tool
// descriptors and tool call results.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace tarnwick::mcp {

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
};

struct CallToolResult {
  std::vector<Content> content;
  bool is_error = false;
};

}  // namespace tarnwick::mcp
