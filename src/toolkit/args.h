// Argument readers and result builders shared by the built-in toolkits.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "mcp/types.h"

namespace tarnwick::toolkit {

// The value when it is text, else "".
std::string getString(const Json& args, const std::string& key);
// An integer, or a decimal truncated toward zero, else 0.
int64_t getInt(const Json& args, const std::string& key);
// The value when it is a boolean, else false.
bool getBool(const Json& args, const std::string& key);
// An integer or decimal (truncated); none for anything else, text included.
std::optional<int64_t> intArgOk(const Json& args, const std::string& key);
// The text elements of a JSON array, in order; other elements are skipped.
std::vector<std::string> toStringSlice(const Json& value);
std::vector<std::string> toStringSlice(const Json& args, const std::string& key);  // the named field

mcp::CallToolResult textResult(std::string text);
mcp::CallToolResult errorResult(std::string message);
// The value as JSON indented by two spaces.
mcp::CallToolResult jsonResult(const Json& value);
mcp::CallToolResult jsonResult(const OrderedJson& value);

// A toolkit setting left empty by its flag: the entry's env map under name
// when present and non-empty, else the process environment.
void fillFromEnv(std::string& value, const std::map<std::string, std::string>& env, const std::string& name);

// The context's cancellation error when it is done.
Status checkCtxDone(const Context& ctx);

// The concatenated texts of a result's text items.
std::string ResultText(const mcp::CallToolResult& result);

}  // namespace tarnwick::toolkit
