// Base64 (standard and URL alphabets) and hexadecimal codecs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick {

std::string Base64Encode(std::string_view data);     // standard alphabet, padded
std::string Base64UrlEncode(std::string_view data);  // URL alphabet, unpadded
// Accepts either alphabet, with or without padding; white space is an error.
Result<std::string> Base64Decode(std::string_view text);

std::string HexEncode(std::string_view data);  // lower-case
Result<std::string> HexDecode(std::string_view text);
// The value of one hex digit, either case; -1 for any other character.
int HexValue(char c);

// Percent-encoding of everything but letters, digits and "-_.~": PathEscape
// makes one path segment (a "/" in it stays data), QueryEscape a query value
// (a blank becomes "+").
std::string PathEscape(std::string_view text);
std::string QueryEscape(std::string_view text);
// The reverse: "%41" becomes "A" (a "%" not followed by two hex digits stays
// as it is); QueryUnescape also reads "+" as a blank.
std::string PercentDecode(std::string_view text);
std::string QueryUnescape(std::string_view text);

// Appends the code point as UTF-8.
void AppendUtf8(std::string& out, uint32_t code_point);

}  // namespace tarnwick
