// Reads JSON text into a document, copying the plain runs of strings whole
// where the library's parser takes one byte at a time. It accepts only what
// the library's parser accepts, and builds the same value with the same
// number types; for anything else (an error, or a rare form such as a number
// out of range or a leading byte-order mark) it gives none, and ParseJson
// then asks the library, which also words the error. Nothing nested deeper
// than kMaxJsonDepth is read.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tarnwick {

std::optional<Json> ReadJson(std::string_view text);
std::optional<OrderedJson> ReadOrderedJson(std::string_view text);

// One member of an object as written: its key, and its value's text.
struct RawMember {
  std::string_view key;
  std::string_view value;
};
// The members of a JSON object, in their order, each value left as text
// (for a hot path that reads a few members and builds no document). It
// accepts only what ReadJson accepts, as strictly, and gives none besides
// for a key with an escape or a key that comes twice; the views point into
// text.
std::optional<std::vector<RawMember>> ReadRawMembers(std::string_view text);
// The same into `members`, emptied first, so that a caller can keep its
// room from one text to the next; false where the other gives none.
bool ReadRawMembers(std::string_view text, std::vector<RawMember>& members);
// The same, and the members of the object that is the value of `key` into
// `nested`, read in the same pass and as strictly (none when that value
// is not an object).
bool ReadRawMembers(std::string_view text, std::vector<RawMember>& members, std::string_view key,
                    std::vector<RawMember>& nested);

}  // namespace tarnwick
