// Byte-level pieces shared by the JSON reader and writer: the bytes that end
// a plain run inside a string, and well-formed UTF-8.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tarnwick {

// The special bytes of a word of eight string bytes, which end a plain run
// inside a string: the high bit of each byte below 0x20, a quote, a backslash
// or at least 0x80. Every flag is exact, so a word's escapes can be taken in
// turn: adding to a byte's low seven bits never carries into the next byte,
// and the sum's high bit says whether the byte is at least 0x20, or differs
// from a quote or a backslash.
inline uint64_t SpecialBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kLow7 = 0x7f7f7f7f7f7f7f7full, kHigh = ~kLow7;
  uint64_t low = w & kLow7;
  uint64_t printable = low + kOnes * (0x80 - 0x20);
  uint64_t not_quote = (low ^ (kOnes * '"')) + kLow7;
  uint64_t not_backslash = (low ^ (kOnes * '\\')) + kLow7;
  return (w | ~(printable & not_quote & not_backslash)) & kHigh;
}

// How many plain bytes lead the word read from memory, given its
// SpecialBytes (not zero).
inline size_t PlainHead(uint64_t special) {
  if constexpr (std::endian::native == std::endian::little) return static_cast<size_t>(std::countr_zero(special)) / 8;
  return static_cast<size_t>(std::countl_zero(special)) / 8;
}

inline uint64_t LoadWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The last n < 8 bytes of a string as a word read from memory, filled up
// with spaces: plain bytes, which SpecialBytes never flags. No byte past the string is read: it may not be readable.
inline uint64_t LoadTail(const char* p, size_t n) {
  uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Two loads that overlap in the middle, or one byte.
    if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, p, 4);
      std::memcpy(&tail, p + n - 4, 4);
      w = head | uint64_t{tail} << (8 * (n - 4));
    } else if (n >= 2) {
      uint16_t head, tail;
      std::memcpy(&head, p, 2);
      std::memcpy(&tail, p + n - 2, 2);
      w = head | uint64_t{tail} << (8 * (n - 2));
    } else if (n == 1) {
      w = static_cast<unsigned char>(p[0]);
    }
    return w | 0x2020202020202020ull << (8 * n);
  }
  for (size_t k = 0; k < 8; ++k) w = w << 8 | (k < n ? static_cast<unsigned char>(p[k]) : 0x20);
  return w;
}

// The index of the first special byte in s at or after i, or s.size(),
// found eight bytes at a time.
inline size_t PlainRunEnd(std::string_view s, size_t i) {
  while (s.size() - i >= 8) {
    if (uint64_t special = SpecialBytes(LoadWord(s.data() + i)); special != 0) return i + PlainHead(special);
    i += 8;
  }
  if (i == s.size()) return i;
  uint64_t special = SpecialBytes(LoadTail(s.data() + i, s.size() - i));
  return special == 0 ? s.size() : i + PlainHead(special);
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
