/*
 * Small JSON Schema fragments are built here and nested into each other: Prop makes the type and
 * description pair, the property builders extend it, and objSchema wraps the finished properties
 * for one tool.
 */
#include "toolkit/schema.h"

namespace tarnwick::toolkit {

namespace {
Json Prop(const char* type, const std::string& description) {
  return Json{{"type", type}, {"description", description}};
}
}  // namespace

Json strProp(const std::string& description) { return Prop("string", description); }
Json intProp(const std::string& description) { return Prop("integer", description); }
Json boolProp(const std::string& description) { return Prop("boolean", description); }

Json strArrayProp(const std::string& description) {
  Json p = Prop("array", description);
  p["items"] = Json{{"type", "string"}};
  return p;
}

Json objArrayProp(const std::string& description, Json properties, const std::vector<std::string>& required) {
  Json p = Prop("array", description);
  // The required list applies to each item's own properties, not to the array field itself.
  p["items"] = Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", required}};
  return p;
}

Json objSchema(Json properties, const std::vector<std::string>& required) {
  return Json{{"type", "object"},
              {"properties", properties.is_null() ? Json::object() : std::move(properties)},
              {"required", required},
              {"additionalProperties", false}};
}

}  // namespace tarnwick::toolkit
