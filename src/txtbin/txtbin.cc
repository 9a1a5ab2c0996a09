/*
 * Packs a text and an optional binary tail into one message and takes it apart again. The first
 * byte tells the two forms apart: length counts 1 to 4 lie below 0x20, where plain text is not
 * allowed to start.
 */
#include "txtbin/txtbin.h"

#include <cstdint>

namespace tarnwick::txtbin {

std::string Encode(std::string_view text, std::optional<std::string_view> binary) {
  // The unsigned cast lets text starting with a UTF-8 byte of 0x80 or more go unframed.
  if (!binary && (text.empty() || static_cast<unsigned char>(text[0]) >= 0x20)) return std::string(text);
  uint64_t len = text.size();
  // Takes the fewest bytes that hold the length: 300 is 0x012c, so n is 2 and the header is 02 01
  // 2c.
  int n = len <= 0xff ? 1 : len <= 0xffff ? 2 : len <= 0xffffff ? 3 : 4;
  std::string out;
  out.reserve(1 + static_cast<size_t>(n) + text.size() + (binary ? binary->size() : 0));
  out += static_cast<char>(n);
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((len >> (8 * i)) & 0xff);
  out += text;
  if (binary) out += *binary;
  return out;
}

Result<Decoded> Decode(std::string_view data) {
  if (data.empty()) return Decoded{};
  unsigned char first = static_cast<unsigned char>(data[0]);
  if (first >= 0x20) return Decoded{std::string(data), std::nullopt};
  if (first < 1 || first > 4) return Error("invalid data format", ErrorCode::kInvalidArgument);
  size_t n = first;
  if (data.size() < n + 1) return Error("invalid data: not enough length bytes", ErrorCode::kInvalidArgument);
  uint64_t len = 0;
  for (size_t i = 1; i <= n; ++i) len = len << 8 | static_cast<unsigned char>(data[i]);
  // The check above ensures at least n + 1 bytes, so this subtraction cannot wrap.
  if (data.size() - 1 - n < len) return Error("invalid data: text length exceeds data size", ErrorCode::kInvalidArgument);
  Decoded d;
  d.text = std::string(data.substr(1 + n, len));
  // A tail that was present but empty decodes as no tail.
  if (data.size() > 1 + n + len) d.binary = std::string(data.substr(1 + n + len));
  return d;
}

}  // namespace tarnwick::txtbin
