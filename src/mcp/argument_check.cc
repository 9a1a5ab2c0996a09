/*
 * Turns a JSON schema into a tree of ArgumentCheck nodes, then walks a value down that tree and
 * returns the first mismatch as an error. CompileArgumentCheck recurses through "items" and
 * "properties" and copies what it keeps, so the tree does not depend on the schema afterwards.
 * Check recurses the same way over the value, with one path string shared by all levels for its
 * messages. Properties have to stay sorted by name, because the lookup during a check is a binary
 * search.
 */
#include "mcp/argument_check.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace tarnwick::mcp {

namespace {

using Type = ArgumentCheck::Type;

constexpr std::pair<std::string_view, Type> kTypeNames[] = {
    {"string", Type::kString}, {"integer", Type::kInteger}, {"number", Type::kNumber}, {"boolean", Type::kBoolean},
    {"array", Type::kArray},   {"object", Type::kObject},   {"null", Type::kNull}};

Type TypeNamed(std::string_view name) {
  for (const auto& [known, kind] : kTypeNames) {
    if (name == known) return kind;
  }
  // An unknown type name ends as kAny, so it rejects nothing instead of everything.
  return Type::kAny;
}

std::string_view NameOf(Type kind) {
  for (const auto& [name, known] : kTypeNames) {
    if (kind == known) return name;
  }
  return "any";
}

bool TypeMatches(ArgumentCheck::Type type, const Json& v) {
  switch (type) {
    case ArgumentCheck::Type::kString: return v.is_string();
    case ArgumentCheck::Type::kInteger: {
      // A float counts when it is whole and in a 64-bit integer's range.
      std::optional<int64_t> n = JsonInt(v);
      // The integer must convert back to the same double: 3.0 gives 3 and passes, while 3.5 equals
      // no whole number and fails.
      return n && (v.is_number_integer() || static_cast<double>(*n) == v.get<double>());
    }
    case ArgumentCheck::Type::kNumber: return v.is_number();
    case ArgumentCheck::Type::kBoolean: return v.is_boolean();
    case ArgumentCheck::Type::kArray: return v.is_array();
    case ArgumentCheck::Type::kObject: return v.is_object();
    case ArgumentCheck::Type::kNull: return v.is_null();
    case ArgumentCheck::Type::kAny: return true;
  }
  return true;
}

const ArgumentCheck* FindProperty(const ArgumentCheck& check, const std::string& name) {
  auto it = std::lower_bound(check.properties.begin(), check.properties.end(), name,
                             [](const ArgumentCheck::Property& p, const std::string& n) { return p.name < n; });
  // lower_bound yields the first name not below the wanted one, so equality still has to be
  // tested: looking for "b" among "a" and "c" lands on "c" and gives null.
  return it != check.properties.end() && it->name == name ? &it->check : nullptr;
}

// `where` names v ("arguments.path[2]"); it grows and shrinks back as the
// check descends, so a value that passes costs no text.
Status Check(const ArgumentCheck& check, const Json& v, std::string& where) {
  if (!TypeMatches(check.kind, v)) {
    return Error(where + ": expected " + std::string(NameOf(check.kind)), ErrorCode::kInvalidArgument);
  }
  // Values are compared as whole JSON, whatever their type. An empty list therefore refuses every
  // value.
  if (check.allowed && std::find(check.allowed->begin(), check.allowed->end(), v) == check.allowed->end()) {
    return Error(where + ": value " + EncodeJson(v) + " is not one of " + EncodeJson(*check.allowed),
                 ErrorCode::kInvalidArgument);
  }
  if (v.is_array() && check.items) {
    for (size_t i = 0; i < v.size(); ++i) {
      size_t length = where.size();
      where += "[" + std::to_string(i) + "]";
      // On a failure TRY returns before the resize and leaves the path long. That does no harm, as
      // the error ends the whole check.
      TRY(Check(*check.items, v[i], where));
      where.resize(length);
    }
  }
  if (!v.is_object() || !check.object_rules) return Ok();
  // Required names come before the properties present, so a missing key is reported even when
  // another property has the wrong type.
  for (const std::string& name : check.required) {
    if (FindField(v, name) == nullptr) {
      return Error(where + ": missing required property " + Quote(name), ErrorCode::kInvalidArgument);
    }
  }
  // Walks the value's keys, not the schema's: an absent optional property costs nothing, and a key
  // without a check passes unless the schema is closed.
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (const ArgumentCheck* property = FindProperty(check, it.key()); property != nullptr) {
      size_t length = where.size();
      where += '.';
      where += it.key();
      TRY(Check(*property, it.value(), where));
      where.resize(length);
    } else if (check.closed) {
      return Error(where + ": unexpected property " + Quote(it.key()), ErrorCode::kInvalidArgument);
    }
  }
  return Ok();
}

}  // namespace

ArgumentCheck CompileArgumentCheck(const Json& schema) {
  ArgumentCheck check;
  if (!schema.is_object()) return check;
  // A "type" given as a list of names is not a string, so the kind stays kAny.
  if (const Json* type = FindField(schema, "type"); type != nullptr && type->is_string()) {
    check.kind = TypeNamed(type->get_ref<const std::string&>());
  }
  if (const Json* allowed = FindField(schema, "enum"); allowed != nullptr && allowed->is_array()) {
    check.allowed = *allowed;
  }
  if (const Json* items = FindField(schema, "items"); items != nullptr) {
    check.items = std::make_unique<ArgumentCheck>(CompileArgumentCheck(*items));
  }
  const Json* properties = FindField(schema, "properties");
  const Json* required = FindField(schema, "required");
  check.object_rules = properties != nullptr || required != nullptr;
  if (properties != nullptr && properties->is_object()) {
    // A document keeps its keys sorted, as FindProperty needs them.
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      check.properties.push_back({it.key(), CompileArgumentCheck(it.value())});
    }
  }
  if (required != nullptr && required->is_array()) {
    for (const Json& name : *required) {
      if (name.is_string()) check.required.push_back(name.get<std::string>());
    }
  }
  const Json* additional = FindField(schema, "additionalProperties");
  // Only a literal false closes the object. A schema given here leaves extra keys accepted and
  // unchecked.
  check.closed = additional != nullptr && *additional == false;
  return check;
}

Status CheckArguments(const ArgumentCheck& check, const Json& arguments) {
  std::string where = "arguments";
  return Check(check, arguments, where);
}

Status ValidateArguments(const Json& schema, const Json& arguments) {
  return CheckArguments(CompileArgumentCheck(schema), arguments);
}

}  // namespace tarnwick::mcp
