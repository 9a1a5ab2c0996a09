/*
 * Converts bytes to and from base64, hex and percent-encoded text, and code points to UTF-8. Each
 * family has one worker, with thin public functions choosing the alphabet or the handling of
 * blanks. The base64 and hex decoders reject bad input with an error, while percent decoding
 * cannot fail and copies malformed escapes as they are.
 */
#include "base/encoding.h"

#include <array>
#include <cctype>
#include <cstdint>

namespace tarnwick {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each 3 bytes into 4 characters of 6 bits. One or two bytes left over give 2 or 3
// characters, filled up to 4 with '=' when pad is set: "f" (0x66) gives the indexes 25 and 32, so
// "Zg==" or "Zg".
std::string EncodeWithAlphabet(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Goes through unsigned char, since a byte from 0x80 up could otherwise be sign-extended and
  // spoil the neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Maps the characters of both alphabets, so one decoder reads either form; -1 marks all others.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kStd[i])] = static_cast<int8_t>(i);
    table[static_cast<unsigned char>(kUrl[i])] = static_cast<int8_t>(i);
  }
  return table;
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Base64Encode(std::string_view data) { return EncodeWithAlphabet(data, kStd, true); }
std::string Base64UrlEncode(std::string_view data) { return EncodeWithAlphabet(data, kUrl, false); }

// Accepts padded and unpadded text in either alphabet. Any other character, line breaks included,
// is an error that gives its position.
Result<std::string> Base64Decode(std::string_view text) {
  static constexpr std::array<int8_t, 256> kTable = MakeDecodeTable();
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character beyond a multiple of four holds only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Error("illegal base64 data: bad length", ErrorCode::kInvalidArgument);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      return Error("illegal base64 data at input byte " + std::to_string(i), ErrorCode::kInvalidArgument);
    }
    // Older bits may shift out at the top without harm, as only the lowest ones are still unread.
    // "Zg" gives 25 * 64 + 32 = 1632 with 12 bits; shifted right by 4 that is 102, 'f', and the 4
    // bits left are dropped.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Takes digits of either case. The error position is the start of the bad pair: "00zz" reports 2.
Result<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("odd length hex string", ErrorCode::kInvalidArgument);
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hex byte at " + std::to_string(i), ErrorCode::kInvalidArgument);
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

namespace {

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. "a/b c" gives
// "a%2Fb%20c" for a path and "a%2Fb+c" for a query.
std::string PercentEncode(std::string_view text, bool blank_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string PathEscape(std::string_view text) { return PercentEncode(text, false); }
std::string QueryEscape(std::string_view text) { return PercentEncode(text, true); }

namespace {

// Only a '%' followed by two hex digits is decoded, so "100%" and "%zz" come out unchanged.
// "a+b%21" gives "a b!" as a query and "a+b!" otherwise.
std::string Unescape(std::string_view s, bool plus_is_blank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_blank) {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      // Steps over the two digits; the loop itself steps over the '%'. The decoded byte is not
      // looked at again, so "%2541" gives "%41".
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string PercentDecode(std::string_view text) { return Unescape(text, false); }
std::string QueryUnescape(std::string_view text) { return Unescape(text, true); }

// Picks 1 to 4 bytes by the size of cp: 0x20AC falls in the three-byte range and gives E2 82 AC.
// cp is not checked, so the caller must pass a valid code point.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tarnwick
