// The ${NAME} placeholders of a configuration file's text, found where TOML
// would see them, so that what replaces one can be made fit for its place.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace tarnwick::config {

// Where a placeholder stands: outside any string (a bare value), in a
// comment, or in one of TOML's four kinds of string.
enum class PlaceholderPlace { kBare, kComment, kBasic, kLiteral, kMultiBasic, kMultiLiteral };

// What stands in the text for the placeholder NAME at that place and line.
using PlaceholderReplacer =
    std::function<Result<std::string>(const std::string& name, PlaceholderPlace place, int line)>;

// The text with every ${NAME} (NAME not empty) replaced; the first error of
// the replacer is the result.
Result<std::string> ReplacePlaceholders(const std::string& text, const PlaceholderReplacer& replace);

}  // namespace tarnwick::config
