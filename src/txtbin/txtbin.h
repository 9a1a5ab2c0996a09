// txtbin: one WebSocket message carrying a text and an optional binary tail.
// A message that is only text starting with a printable byte is the text
// itself; anything else is framed: a byte n (1..4), the text's length in n
// bytes (most significant first), the text, then the tail.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::txtbin {

std::string Encode(std::string_view text, std::optional<std::string_view> binary = std::nullopt);

struct Decoded {
  std::string text;
  std::optional<std::string> binary;
};
Result<Decoded> Decode(std::string_view data);

}  // namespace tarnwick::txtbin
