// The checks a tool's arguments get from its input schema: an object,
// required keys, property types, enums, array items and no extra keys where
// additionalProperties is false. A schema is read once into an
// ArgumentCheck; every call then checks without looking anything up in it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarnwick::mcp {

struct ArgumentCheck {
  struct Property;

  // What "type" names, read once: matching a name on every call cost more
  // than the check itself.
  enum class Type { kAny, kString, kInteger, kNumber, kBoolean, kArray, kObject, kNull };
  Type kind = Type::kAny;      // kAny when the schema names none, or a name it does not know
  std::optional<Json> allowed;  // "enum": the values allowed
  std::unique_ptr<ArgumentCheck> items;  // for each element of an array
  bool object_rules = false;   // "properties" or "required" given: checked on objects
  std::vector<Property> properties;  // sorted by name
  std::vector<std::string> required;
  bool closed = false;         // "additionalProperties": false
};

struct ArgumentCheck::Property {
  std::string name;
  ArgumentCheck check;
};

// A schema that is not an object lets everything through.
ArgumentCheck CompileArgumentCheck(const Json& schema);
// The first thing wrong with arguments, named from "arguments"
// ("arguments.tags[1]: expected string").
Status CheckArguments(const ArgumentCheck& check, const Json& arguments);
// Both at once, for a schema used once.
Status ValidateArguments(const Json& schema, const Json& arguments);

}  // namespace tarnwick::mcp
