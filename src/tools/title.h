// Title case for page templates.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::tools {

// "web_chat-page" -> "Web Chat Page": "-" and "_" become spaces, words are
// split at white space, each word's first character is upper-cased.
std::string NormalizeToTitle(std::string_view s);

}  // namespace tarnwick::tools
