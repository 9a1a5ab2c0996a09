// Reads JSON text into a document, copying the plain runs of strings whole
// where the library's parser takes one byte at a time. It accepts only what
// the library's parser accepts, and builds the same value with the same
// number types; for anything else (an error, or a rare form such as a number
// out of range or a leading byte-order mark) it gives none, and ParseJson
// then asks the library, which also words the error. Nothing nested deeper
// than kMaxJsonDepth is read.
#pragma once

#include <optional>
#include <string_view>

#include "base/json.h"

namespace tarnwick {

std::optional<Json> ReadJson(std::string_view text);
std::optional<OrderedJson> ReadOrderedJson(std::string_view text);

}  // namespace tarnwick
