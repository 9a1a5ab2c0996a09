// Markdown rendered for a terminal: headings, emphasis, lists, quotes, framed
// code blocks, tables and links, wrapped at a width by display columns.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::markdown {

enum class Style {
  kDark,   // colours for a dark background
  kLight,  // colours for a light background
  kPlain,  // no escape sequences (output that is not a colour terminal)
};

struct RenderOptions {
  int width = 80;  // columns; 0 or less: no wrapping
  Style style = Style::kDark;
};

Result<std::string> Render(std::string_view markdown, const RenderOptions& options);

// The style for standard output: plain without colour, else dark or light by
// the terminal's background as COLORFGBG tells (dark when unknown).
Style DetectStyle(bool color_enabled);

}  // namespace tarnwick::markdown
