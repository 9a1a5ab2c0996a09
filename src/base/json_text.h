// Byte-level pieces shared by the JSON reader and writer: the bytes that end
// a plain run inside a string, and well-formed UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarnwick {

// Control characters, '"', '\\' and non-ASCII: everything else inside a
// string is copied as it stands.
constexpr std::array<bool, 256> kJsonStringSpecial = [] {
  std::array<bool, 256> special{};
  for (int c = 0; c < 256; ++c) special[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return special;
}();

// The index of the first special byte in s at or after i, or s.size(). Eight
// bytes are tested at a time: a word is plain when none of its bytes is
// below 0x20, a quote, a backslash or at least 0x80. The word tests can flag
// a plain byte only after a special one, so the byte loop finds the first.
inline size_t PlainRunEnd(std::string_view s, size_t i) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  while (s.size() - i >= 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
    uint64_t special = (w - kOnes * 0x20) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | w;
    if ((special & kHigh) != 0) break;
    i += 8;
  }
  while (i < s.size() && !kJsonStringSpecial[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

// The UTF-8 sequence that starts at s[i] (a byte >= 0x80): its length when it
// is well formed, else minus the count of bytes it spans before the byte that
// breaks it (at least one). Well formed excludes overlong forms, surrogates
// and anything past U+10FFFF.
inline int Utf8Sequence(std::string_view s, size_t i) {
  unsigned char lead = static_cast<unsigned char>(s[i]);
  int length;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    else if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < length; ++k) {
    if (i + k >= s.size()) return -k;
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return -k;
  }
  return length;
}

}  // namespace tarnwick
