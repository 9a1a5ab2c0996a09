/*
 * Copies a text from left to right while tracking which TOML context the position is in, and swaps
 * each ${NAME} for what the caller's function returns for that context and line. A replacement
 * goes straight to the output and is not scanned, so it cannot change the context or bring in
 * further placeholders.
 */
#include "config/placeholders.h"

#include <algorithm>

namespace tarnwick::config {

Result<std::string> ReplacePlaceholders(const std::string& text, const PlaceholderReplacer& replace) {
  std::string out;
  out.reserve(text.size());
  PlaceholderPlace place = PlaceholderPlace::kBare;
  int line = 1;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      // An empty ${} or one without a closing brace is ordinary text and goes through the state
      // machine below.
      if (close != std::string::npos && close > i + 2) {
        std::string name = text.substr(i + 2, close - i - 2);
        out += TRY(replace(name, place, line));
        i = close + 1;
        continue;
      }
    }
    // Follow TOML's lexical state, a character (or a quote run) at a time.
    auto at = [&](std::string_view s) { return text.compare(i, s.size(), s) == 0; };
    size_t step = 1;
    switch (place) {
      case PlaceholderPlace::kBare:
        if (c == '#') {
          place = PlaceholderPlace::kComment;
        } else if (at("\"\"\"")) {
          // Three quotes are tested before one; otherwise """ would read as an empty string and
          // the start of another.
          place = PlaceholderPlace::kMultiBasic, step = 3;
        } else if (at("'''")) {
          place = PlaceholderPlace::kMultiLiteral, step = 3;
        } else if (c == '"') {
          place = PlaceholderPlace::kBasic;
        } else if (c == '\'') {
          place = PlaceholderPlace::kLiteral;
        }
        break;
      case PlaceholderPlace::kComment:
        if (c == '\n') place = PlaceholderPlace::kBare;
        break;
      case PlaceholderPlace::kBasic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          // The escaped character is taken along, so the quote in \" does not end the string.
          step = 2;
        } else if (c == '"' || c == '\n') {
          // A line break ends a one-line string too, so an unclosed quote misleads the scan for
          // the rest of its line at most.
          place = PlaceholderPlace::kBare;
        }
        break;
      case PlaceholderPlace::kLiteral:
        if (c == '\'' || c == '\n') place = PlaceholderPlace::kBare;
        break;
      case PlaceholderPlace::kMultiBasic:
        if (c == '\\' && i + 1 < text.size()) {
          step = 2;
        } else if (at("\"\"\"")) {
          place = PlaceholderPlace::kBare, step = 3;
        }
        break;
      case PlaceholderPlace::kMultiLiteral:
        if (at("'''")) place = PlaceholderPlace::kBare, step = 3;
        break;
    }
    step = std::min(step, text.size() - i);
    for (size_t k = 0; k < step; ++k) line += text[i + k] == '\n';
    out.append(text, i, step);
    i += step;
  }
  return out;
}

}  // namespace tarnwick::config
