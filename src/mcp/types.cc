#include "mcp/types.h"

namespace tarnwick::mcp {

const std::vector<std::string>& SupportedProtocolVersions() {
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

bool IsSupportedProtocolVersion(const std::string& version) {
  const auto& v = SupportedProtocolVersions();
  return std::find(v.begin(), v.end(), version) != v.end();
}

Json ToJson(const Tool& tool) {
  Json j{{"name", tool.name}, {"inputSchema", tool.input_schema.is_object() ? tool.input_schema : Json::object()}};
  if (!tool.description.empty()) j["description"] = tool.description;
  return j;
}

Result<Tool> ToolFromJson(const Json& v) {
  if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) {
    return Error("invalid tool: missing name", ErrorCode::kInvalidArgument);
  }
  Tool t;
  t.name = v["name"].get<std::string>();
  if (auto d = v.find("description"); d != v.end() && d->is_string()) t.description = d->get<std::string>();
  if (auto s = v.find("inputSchema"); s != v.end() && s->is_object()) t.input_schema = *s;
  return t;
}

Json ToJson(CallToolResult r) {
  Json content = Json::array();
  for (Content& c : r.content) {
    Json item = Json::object();
    if (c.type == "text") {
      item["type"] = "text";
      item["text"] = std::move(c.text);
    } else if (c.type == "image") {
      item["type"] = "image";
      item["data"] = std::move(c.data);
      item["mimeType"] = std::move(c.mime_type);
    } else if (c.raw.is_object()) {
      item = std::move(c.raw);
    } else {
      continue;
    }
    content.push_back(std::move(item));
  }
  Json j = Json::object();
  j["content"] = std::move(content);
  if (r.is_error) j["isError"] = true;
  return j;
}

Result<CallToolResult> CallToolResultFromJson(const Json& v) {
  if (!v.is_object()) return Error("invalid tool result", ErrorCode::kInvalidArgument);
  CallToolResult r;
  if (auto e = v.find("isError"); e != v.end() && e->is_boolean()) r.is_error = e->get<bool>();
  if (auto content = v.find("content"); content != v.end() && content->is_array()) {
    for (const Json& item : *content) {
      if (!item.is_object()) continue;
      Content c;
      c.type = StringField(item, "type");
      if (c.type == "text") {
        c.text = StringField(item, "text");
      } else if (c.type == "image") {
        c.data = StringField(item, "data");
        c.mime_type = StringField(item, "mimeType");
      } else {
        c.raw = item;
      }
      r.content.push_back(std::move(c));
    }
  }
  return r;
}

}  // namespace tarnwick::mcp
