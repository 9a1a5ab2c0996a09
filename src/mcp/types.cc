/*
 * Holds the protocol versions this code accepts and converts tools and tool results to and from
 * their JSON form. Reading is lenient: apart from a tool without a name or a value that isn't an
 * object, optional fields of the wrong type are passed over rather than refused. Content of a type
 * other than text or image is carried whole in raw, so it survives being read and written again.
 */
#include "mcp/types.h"

#include "base/json_writer.h"

namespace tarnwick::mcp {

const std::vector<std::string>& SupportedProtocolVersions() {
  // Built once, on first use, so the returned reference stays valid for later callers.
  static const std::vector<std::string> versions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
  return versions;
}

bool IsSupportedProtocolVersion(const std::string& version) {
  const auto& v = SupportedProtocolVersions();
  return std::find(v.begin(), v.end(), version) != v.end();
}

Json ToJson(const Tool& tool) {
  // "inputSchema" is always sent; a schema that is not an object becomes {}.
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

std::string EncodeCallToolResult(const CallToolResult& r) {
  // Written straight out, every key at a fixed place, in the order a
  // document sorts them: a tool's answer is encoded on every call. Room
  // for the texts, some of their escapes and the answer's envelope, so
  // that a usual answer is written without regrowing.
  size_t room = 96;
  // An estimate, not a limit: one text of 400 bytes reserves 96 + 400 + 100 + 64 = 660, and the
  // string still grows if escapes need more.
  for (const Content& c : r.content) room += c.text.size() + c.text.size() / 4 + c.data.size() + 64;
  std::string out;
  out.reserve(room);
  out += "{\"content\":[";
  bool first = true;
  for (const Content& c : r.content) {
    bool text = c.type == "text", image = c.type == "image";
    // Skipped before the comma is written, so an item that can't be encoded leaves no stray
    // separator.
    if (!text && !image && !c.raw.is_object()) continue;
    if (!first) out += ',';
    first = false;
    if (text) {
      out += "{\"text\":";
      JsonWriter::AppendQuoted(out, c.text);
      out += ",\"type\":\"text\"}";
    } else if (image) {
      out += "{\"data\":";
      JsonWriter::AppendQuoted(out, c.data);
      out += ",\"mimeType\":";
      JsonWriter::AppendQuoted(out, c.mime_type);
      out += ",\"type\":\"image\"}";
    } else {
      out += EncodeJson(c.raw);
    }
  }
  out += ']';
  // Written only when true; CallToolResultFromJson leaves the flag at its default when the key is
  // absent.
  if (r.is_error) out += ",\"isError\":true";
  out += '}';
  return out;
}

Result<CallToolResult> CallToolResultFromJson(const Json& v) {
  if (!v.is_object()) return Error("invalid tool result", ErrorCode::kInvalidArgument);
  CallToolResult r;
  if (auto e = v.find("isError"); e != v.end() && e->is_boolean()) r.is_error = e->get<bool>();
  if (auto content = v.find("content"); content != v.end() && content->is_array()) {
    for (const Json& item : *content) {
      // An item that is not an object is dropped, and the rest of the content is still read.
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
