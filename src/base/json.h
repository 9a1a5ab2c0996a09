// JSON on nlohmann::json. Records (field order matters) use OrderedJson;
// maps use Json, whose objects keep their keys sorted. Encoding never throws:
// invalid UTF-8 in strings is replaced by U+FFFD.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"

namespace tarnwick {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Values nested deeper than this are refused by the parsers below: every
// text they read may come from outside.
inline constexpr size_t kMaxJsonDepth = 256;

Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);

std::string EncodeJson(const Json& value);        // compact
std::string EncodeJson(const OrderedJson& value);  // compact
std::string EncodeJsonIndent(const Json& value);   // two-space indent
std::string EncodeJsonIndent(const OrderedJson& value);

// The same value with the other key-order policy.
OrderedJson ToOrderedJson(const Json& value);
Json ToSortedJson(const OrderedJson& value);

// Total reads of outside JSON (a peer's message, a browser's, a model's
// arguments). Each gives the fallback when `obj` is not an object, lacks the
// key, or holds a value of another type; none of them throws.
const Json* FindField(const Json& obj, std::string_view key);  // nullptr when absent
std::string StringField(const Json& obj, std::string_view key, std::string_view fallback = {});
Json ObjectField(const Json& obj, std::string_view key);  // {} unless the value is an object
// An integer, or a finite decimal within range truncated; else the fallback.
int64_t IntField(const Json& obj, std::string_view key, int64_t fallback = 0);
// The same rule for one value: none when it is no usable number.
std::optional<int64_t> JsonInt(const Json& value);
// A decimal's integer part when it is finite and within range (casting any
// other would be undefined).
std::optional<int64_t> TruncatedInt(double d);

// Writes the value indented by two spaces, atomically; mode applies to a new
// file as in WriteFileAtomic.
Status WriteJsonFile(const std::string& path, const Json& value, mode_t mode = kFileMode);
Status WriteJsonFile(const std::string& path, const OrderedJson& value, mode_t mode = kFileMode);
Result<Json> ReadJsonFile(const std::string& path);

}  // namespace tarnwick
