// Writing TOML, and editing a TOML document in place so that what an edit
// does not touch (comments, blank lines, key order, how values are spelled)
// stays as it was. Private to this folder: it includes toml++, so only the
// folder's .cc files include it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace tarnwick::configweb {

// One step of a path into a document: a key, or an element of an array of
// tables.
struct Seg {
  std::string key;
  long index = -1;  // an element when >= 0
  friend bool operator==(const Seg&, const Seg&) = default;
};
using Path = std::vector<Seg>;

// The keys of the path with the elements left out: "mcp.servers" for the
// second server's table.
std::string SchemaPath(const Path& path);

// The order in which a table's keys are written, by its schema path; keys
// the list does not name follow in sorted order.
using KeyOrder = std::function<std::vector<std::string>(const std::string& schema_path)>;

// A value as toml++ prints it (dates and times).
template <typename T>
std::string Streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// A key as written: bare when it can be, quoted otherwise.
std::string EncodeKey(std::string_view key);
// A value on one line, or (for text with a line break outside an inline
// context) a multi-line string that reads back byte for byte.
std::string EncodeValue(const toml::node& value, bool inline_context = false);
// A whole document: each table's own keys, then its tables, then its arrays
// of tables; top-level tables and array elements end with an empty line.
std::string EncodeDocument(const toml::table& root, const KeyOrder& order);

// Equal values, where an integer equals the decimal of the same value.
bool NodesEqual(const toml::node& a, const toml::node& b);
bool IsArrayOfTables(const toml::node& node);

// For each array of tables (by schema path), where each element of the new
// document came from: its index in the old one, or -1 for a new element.
// Arrays not named keep their elements by position.
using Origins = std::map<std::string, std::vector<long>>;

// The text of `before` (which parsed to `before`) changed so that it parses
// to `after`, touching only what differs. None when the text cannot be
// edited so (the caller then writes the document anew).
std::optional<std::string> EditDocument(std::string_view text, const toml::table& before, const toml::table& after,
                                        const Origins& origins, const KeyOrder& order);

}  // namespace tarnwick::configweb
