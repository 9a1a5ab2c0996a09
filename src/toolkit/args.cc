/*
 * Tool arguments come in through tolerant readers, and tool output goes out through the result
 * builders. Field lookup is delegated to shared JSON helpers, and a missing or mistyped field
 * turns into a default instead of an error. All the builders end in OneText, so a built result
 * holds exactly one text item.
 */
#include "toolkit/args.h"

#include <cstdlib>

namespace tarnwick::toolkit {

std::string getString(const Json& args, const std::string& key) { return StringField(args, key); }

// An absent field and a real 0 both give 0 here; a caller that must tell them apart uses intArgOk.
int64_t getInt(const Json& args, const std::string& key) { return intArgOk(args, key).value_or(0); }

bool getBool(const Json& args, const std::string& key) {
  const Json* v = FindField(args, key);
  // The type test comes first, so the text "true" or the number 1 reads as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<int64_t> intArgOk(const Json& args, const std::string& key) {
  const Json* v = FindField(args, key);
  return v != nullptr ? JsonInt(*v) : std::nullopt;
}

std::vector<std::string> toStringSlice(const Json& value) {
  std::vector<std::string> out;
  // A lone string is not wrapped into a list: "a" gives an empty list, while ["a", 1, "b"] gives a
  // and b.
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> toStringSlice(const Json& args, const std::string& key) {
  const Json* v = FindField(args, key);
  return v != nullptr ? toStringSlice(*v) : std::vector<std::string>();
}

namespace {

// The text moves in: a list initializer would copy it, and a tool's output
// can be large.
mcp::CallToolResult OneText(std::string text, bool is_error) {
  mcp::CallToolResult result;
  result.content.push_back(mcp::Content{.type = "text", .text = std::move(text)});
  result.is_error = is_error;
  return result;
}

}  // namespace

mcp::CallToolResult textResult(std::string text) { return OneText(std::move(text), false); }

mcp::CallToolResult errorResult(std::string message) { return OneText(std::move(message), true); }

mcp::CallToolResult jsonResult(const Json& value) { return textResult(EncodeJsonIndent(value)); }
mcp::CallToolResult jsonResult(const OrderedJson& value) { return textResult(EncodeJsonIndent(value)); }

Status checkCtxDone(const Context& ctx) { return ctx.Err(); }

std::string ResultText(const mcp::CallToolResult& result) {
  std::string text;
  for (const mcp::Content& c : result.content) {
    // Texts are joined with no separator: "ab" and "cd" give "abcd".
    if (c.type == "text") text += c.text;
  }
  return text;
}

void fillFromEnv(std::string& value, const std::map<std::string, std::string>& env, const std::string& name) {
  if (!value.empty()) return;
  // An empty entry in env does not count as set, so the process environment is still asked.
  if (auto it = env.find(name); it != env.end() && !it->second.empty()) {
    value = it->second;
  } else if (const char* v = std::getenv(name.c_str()); v != nullptr) {
    value = v;
  }
}

}  // namespace tarnwick::toolkit
