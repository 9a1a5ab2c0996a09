// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

// Removes leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Splits at every occurrence of sep; an empty input gives one empty field.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// True when s is valid UTF-8.
bool IsValidUtf8(std::string_view s);
// Columns the text takes on a terminal (wide characters count two, combining
// marks and ANSI colour sequences none).
size_t DisplayWidth(std::string_view s);

// The longest start of text of at most max_bytes that cuts no UTF-8
// character in two.
std::string_view Utf8Prefix(std::string_view text, size_t max_bytes);

// The start of a peer's answer for an error text or a log line: at most
// max_bytes, then "...".
std::string Excerpt(std::string_view text, size_t max_bytes = 300);

// Cuts text into chunks of at most max_bytes for platforms that limit a
// message's size: after the last blank line within the limit, else after the
// last line break, else at the limit stepped back to a character boundary.
// The chunks join to the whole text.
std::vector<std::string> SplitPlainText(std::string_view text, size_t max_bytes);

}  // namespace tarnwick
