/*
 * Parses, encodes and converts JSON values, and reads single fields without trusting their type.
 * Parsing tries the project's own reader first; when that gives no value, the text passes a depth
 * check and goes to the library's parser, which supplies either the value or the error message.
 * Encoding in every form runs through one writer, and the file functions add only reading or
 * atomic writing around these two paths. The field readers all build on FindField.
 */
#include "base/json.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace tarnwick {

namespace {

// The deepest nesting of arrays and objects in the text, counted without
// parsing; stops counting once past limit.
size_t NestingDepth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so the quote in \" doesn't end the string and brackets
      // after it aren't counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket at depth 0 is ignored; the unsigned count would otherwise wrap
      // round.
      --depth;
    }
  }
  return deepest;
}

// The same steps for both key orders: J picks the value type and read must be the reader that
// produces it.
template <class J>
Result<J> Parse(std::string_view text, std::optional<J> (*read)(std::string_view)) {
  if (std::optional<J> value = read(text)) return std::move(*value);
  // Copying, comparing and encoding a value recurse once per level: a value
  // nested without bound would overflow the stack.
  if (NestingDepth(text, kMaxJsonDepth) > kMaxJsonDepth) {
    return Error(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth), ErrorCode::kInvalidArgument);
  }
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> from "parse error".
    size_t at = what.find("] ");
    return Error(at == std::string::npos ? what : what.substr(at + 2), ErrorCode::kInvalidArgument);
  }
}

// The writer copies plain runs of a string whole where the library's encoder
// decodes and copies byte by byte: 1.5 to 4 times the speed (bench/json_bench).
template <class J>
std::string Dump(const J& value, int indent) {
  JsonWriter writer(indent);
  writer.Value(value);
  return writer.Take();
}

// Rebuilds the value level by level, one call deep per level. Members are added in the source's
// order, so going from Json to OrderedJson gives sorted keys, not the order of the original text.
template <class To, class From>
To Convert(const From& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = Convert<To>(it.value());
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      for (const auto& item : v) out.push_back(Convert<To>(item));
      return out;
    }
    case nlohmann::json::value_t::string:
      return v.template get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.template get<int64_t>();
    // Kept apart from signed integers, so values above the int64_t maximum survive the copy.
    case nlohmann::json::value_t::number_unsigned:
      return v.template get<uint64_t>();
    case nlohmann::json::value_t::number_float:
      return v.template get<double>();
    // Null ends up here, and so does a binary value, which therefore becomes null.
    default:
      return nullptr;
  }
}

}  // namespace

OrderedJson ToOrderedJson(const Json& value) { return Convert<OrderedJson>(value); }
Json ToSortedJson(const OrderedJson& value) { return Convert<Json>(value); }

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text, ReadJson); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text, ReadOrderedJson); }

// An indent of -1 selects the compact form; 2 is the number of spaces per level.
std::string EncodeJson(const Json& value) { return Dump(value, -1); }
std::string EncodeJson(const OrderedJson& value) { return Dump(value, -1); }
std::string EncodeJsonIndent(const Json& value) { return Dump(value, 2); }
std::string EncodeJsonIndent(const OrderedJson& value) { return Dump(value, 2); }

Status WriteJsonFile(const std::string& path, const Json& value, mode_t mode) {
  return WriteFileAtomic(path, EncodeJsonIndent(value), mode);
}

Status WriteJsonFile(const std::string& path, const OrderedJson& value, mode_t mode) {
  return WriteFileAtomic(path, EncodeJsonIndent(value), mode);
}

Result<Json> ReadJsonFile(const std::string& path) {
  std::string text = TRY(ReadFile(path));
  // Adds the path, since the parser's own message tells only the position in the text.
  return ParseJson(text).Wrapf("parse {}", path);
}

// The pointer leads into obj and must not outlive it. A key that holds JSON null is found and
// gives a non-null pointer, so callers still check the type.
const Json* FindField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string StringField(const Json& obj, std::string_view key, std::string_view fallback) {
  const Json* v = FindField(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(fallback);
}

std::optional<int64_t> TruncatedInt(double d) {
  // NaN needs the isfinite test, as it passes both comparisons. The bounds lie just inside the
  // int64_t range; within them the cast cuts towards zero, so -3.7 gives -3.
  if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Accepts decimals because a sender may write a whole number as 1e3, which is parsed as a float
// and gives 1000 here. A number inside a string gives none.
std::optional<int64_t> JsonInt(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  return TruncatedInt(v.get<double>());
}

int64_t IntField(const Json& obj, std::string_view key, int64_t fallback) {
  const Json* v = FindField(obj, key);
  return v != nullptr ? JsonInt(*v).value_or(fallback) : fallback;
}

// Returns a copy, so changing the result leaves obj as it was.
Json ObjectField(const Json& obj, std::string_view key) {
  const Json* v = FindField(obj, key);
  return v != nullptr && v->is_object() ? *v : Json::object();
}

}  // namespace tarnwick
