// JSON on nlohmann::json. Records (field order matters) use OrderedJson;
// maps use Json, whose objects keep their keys sorted. Encoding never throws:
// invalid UTF-8 in strings is replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

std::string EncodeJson(const Json& value);        // compact
std::string EncodeJson(const OrderedJson& value);  // compact
std::string EncodeJsonIndent(const Json& value);   // two-space indent
std::string EncodeJsonIndent(const OrderedJson& value);

// The same value with the other key-order policy.
OrderedJson ToOrderedJson(const Json& value);
Json ToSortedJson(const OrderedJson& value);

// Writes the value indented by two spaces, atomically, rw-r--r--.
Status WriteJsonFile(const std::string& path, const Json& value);
Status WriteJsonFile(const std::string& path, const OrderedJson& value);
Result<Json> ReadJsonFile(const std::string& path);

}  // namespace tarnwick
