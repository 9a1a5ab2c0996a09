// Builders of the JSON Schema pieces every built-in toolkit uses for its tools.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace tarnwick::toolkit {

Json strProp(const std::string& description);
Json intProp(const std::string& description);
Json boolProp(const std::string& description);
Json strArrayProp(const std::string& description);
// An array whose items are objects with these properties and required list.
Json objArrayProp(const std::string& description, Json properties, const std::vector<std::string>& required);
// The top-level object: "type", "properties", "required" (always present)
// and "additionalProperties" false.
Json objSchema(Json properties, const std::vector<std::string>& required);

}  // namespace tarnwick::toolkit
