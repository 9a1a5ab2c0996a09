/*
 * Writes TOML tables as text, and applies the difference between two parsed documents to the text
 * of the first, so that lines the change does not touch keep their comments and layout. For an
 * edit, the lexer cuts the text into statements with absolute paths and byte ranges; the editor
 * then walks both trees and notes removals, replacements and insertions against those statements
 * without altering the text. The insertions must be sorted before the result is stitched together
 * in one pass. The result is parsed again and compared with the wanted document, and a mismatch
 * gives no result rather than a wrong one. Inserted blocks use the same encoders as a document
 * written from scratch.
 */
#include "configweb/toml_edit.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/encoding.h"

namespace tarnwick::configweb {

// Leaves out element indexes, so all elements of an array of tables share one path: {a, #2, b}
// gives "a.b". Key orders and origins are looked up by this form.
std::string SchemaPath(const Path& path) {
  std::string out;
  for (const Seg& s : path) {
    if (s.index >= 0) continue;
    if (!out.empty()) out += '.';
    out += s.key;
  }
  return out;
}

namespace {

// An index of -1 marks a segment as a key; an element segment has an index from 0 and an empty
// key. The path is taken by value, so the caller's own stays as it was.
Path Child(Path path, std::string key) {
  path.push_back({std::move(key), -1});
  return path;
}

Path Element(Path path, long index) {
  path.push_back({"", index});
  return path;
}

// A path is a prefix of itself. The size test must come first, because std::equal reads as many
// segments of path as prefix has.
bool HasPrefix(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// An empty key is not bare and has to be quoted. The ranges are spelled out, so bytes above 0x7f
// also lead to quotes, whatever the locale.
bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// keep_line_breaks leaves line feeds and tabs raw for multi-line strings; a carriage return is
// escaped in both modes.
void AppendEscaped(std::string& out, char c, bool keep_line_breaks) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += keep_line_breaks ? "\t" : "\\t"; return;
    case '\n': out += keep_line_breaks ? "\n" : "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  // Without the cast, the bytes of a UTF-8 sequence would be negative where char is signed, fall
  // below 0x20 and be escaped one by one.
  auto u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7f) {
    out += fmt::format("\\u{:04X}", u);
  } else {
    out += c;
  }
}

std::string QuoteString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) AppendEscaped(out, c, false);
  out += '"';
  return out;
}

// A multi-line basic string whose content is exactly the text: backslashes
// and control characters escaped, every third quote of a run escaped, white
// space kept. A text that does not end in a line break closes with a
// line-ending backslash, so the delimiter can stand on its own line.
std::string MultiLineString(std::string_view text) {
  // TOML drops a line break right after the opening delimiter, so this one does not become part of
  // the content.
  std::string out = "\"\"\"\n";
  // Counts the quotes in the current run. Five in a row come out as two plain, one escaped, two
  // plain, so three plain quotes never meet and end the string early.
  int quotes = 0;
  for (char c : text) {
    if (c == '"') {
      if (++quotes == 3) {
        out += "\\\"";
        quotes = 0;
      } else {
        out += '"';
      }
      continue;
    }
    quotes = 0;
    AppendEscaped(out, c, true);
  }
  // The text "a\nb" gets a backslash after the b, which makes the reader drop the break before the
  // delimiter. It also keeps a quote at the end of the text apart from the delimiter.
  if (!text.ends_with('\n')) out += "\\\n";
  out += "\"\"\"";
  return out;
}

// Infinity and NaN are handled first, as they would otherwise get ".0" appended. A value printed
// as "3" becomes "3.0", since it would read back as an integer; "1e+20" has an exponent and stays.
std::string EncodeFloat(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Keys named in order come first, as far as the table has them, then the rest in the table's own
// iteration order. The order must not name a key twice, or that key would be returned, and
// written, twice.
std::vector<std::string> OrderedKeys(const toml::table& table, const std::vector<std::string>& order) {
  std::vector<std::string> keys;
  for (const std::string& k : order) {
    if (table.contains(k)) keys.push_back(k);
  }
  for (auto&& [k, v] : table) {
    std::string key(k.str());
    if (std::find(order.begin(), order.end(), key) == order.end()) keys.push_back(std::move(key));
  }
  return keys;
}

std::string DottedKey(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += '.';
    out += EncodeKey(k);
  }
  return out;
}

// Indexes have no place in a TOML header: {a, #1, b} gives "a.b", which a reader ties to the last
// [[a]] above it. The header therefore has to be written inside the block of the right element.
std::string HeaderKey(const Path& path) {
  std::vector<std::string> keys;
  for (const Seg& s : path) {
    if (s.index < 0) keys.push_back(s.key);
  }
  return DottedKey(keys);
}

// Ends a block with exactly one empty line.
void EndBlock(std::string& out) {
  while (out.ends_with("\n\n")) out.pop_back();
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += '\n';
}

// Declared ahead because tables and elements call it and it calls them. The caller has already
// written the header; path matters here for key order, for the headers below it and for telling
// the top level.
void EncodeBody(const toml::table& table, const Path& path, const KeyOrder& order, std::string& out);

// A table under its header; a table that holds only tables needs none.
void EncodeTable(const toml::table& table, const Path& path, const KeyOrder& order, std::string& out) {
  // An empty table needs its header, or it would vanish from the text. A table with nothing but
  // tables in it is implied by their headers: [a.b] creates a as well.
  bool own_keys = table.empty() || std::any_of(table.begin(), table.end(), [](auto&& kv) {
                    return !kv.second.is_table() && !IsArrayOfTables(kv.second);
                  });
  if (own_keys) out += "[" + HeaderKey(path) + "]\n";
  EncodeBody(table, path, order, out);
}

void EncodeElements(const toml::array& array, const Path& path, const KeyOrder& order, std::string& out) {
  long i = 0;
  for (const toml::node& element : array) {
    // Each element gets a header, even an empty one, as the number of headers is what gives the
    // array its length.
    out += "[[" + HeaderKey(path) + "]]\n";
    EncodeBody(*element.as_table(), Element(path, i++), order, out);
    EndBlock(out);
  }
}

// A table's own keys, then its tables, then its arrays of tables; at the
// top, tables and arrays of tables in the order of their keys.
void EncodeBody(const toml::table& table, const Path& path, const KeyOrder& order, std::string& out) {
  std::vector<std::string> keys = OrderedKeys(table, order(SchemaPath(path)));
  for (const std::string& k : keys) {
    const toml::node& v = *table.get(k);
    // Plain values have to be written before the first table below, because a key that follows a
    // header belongs to that header's table.
    if (v.is_table() || IsArrayOfTables(v)) continue;
    out += EncodeKey(k) + " = " + EncodeValue(v) + "\n";
  }
  // An empty path means the top level. Tables are set apart by an empty line here alone; nested
  // tables follow their parent directly, while array elements end with an empty line at any depth.
  if (path.empty()) {
    for (const std::string& k : keys) {
      const toml::node& v = *table.get(k);
      if (v.is_table()) {
        EncodeTable(*v.as_table(), Child(path, k), order, out);
        EndBlock(out);
      } else if (IsArrayOfTables(v)) {
        EncodeElements(*v.as_array(), Child(path, k), order, out);
      }
    }
    return;
  }
  for (const std::string& k : keys) {
    if (const toml::table* t = table.get(k)->as_table()) EncodeTable(*t, Child(path, k), order, out);
  }
  for (const std::string& k : keys) {
    const toml::node& v = *table.get(k);
    if (IsArrayOfTables(v)) EncodeElements(*v.as_array(), Child(path, k), order, out);
  }
}

}  // namespace

// A key that holds a dot is quoted, so "a.b" stays one key and is not read as b inside a.
std::string EncodeKey(std::string_view key) { return IsBareKey(key) ? std::string(key) : QuoteString(key); }

// Nested values are encoded with inline_context set, which turns line breaks in strings into \n
// escapes and so keeps an array or inline table on one line. Tables that get here are written
// inline, also those in an array.
std::string EncodeValue(const toml::node& value, bool inline_context) {
  switch (value.type()) {
    case toml::node_type::string: {
      const std::string& s = value.as_string()->get();
      return !inline_context && s.find('\n') != std::string::npos ? MultiLineString(s) : QuoteString(s);
    }
    case toml::node_type::integer: return std::to_string(value.as_integer()->get());
    case toml::node_type::floating_point: return EncodeFloat(value.as_floating_point()->get());
    case toml::node_type::boolean: return value.as_boolean()->get() ? "true" : "false";
    case toml::node_type::date: return Streamed(*value.as_date());
    case toml::node_type::time: return Streamed(*value.as_time());
    case toml::node_type::date_time: return Streamed(*value.as_date_time());
    case toml::node_type::array: {
      std::string out = "[";
      bool first = true;
      for (const toml::node& e : *value.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += EncodeValue(e, true);
      }
      return out + "]";
    }
    case toml::node_type::table: {
      const toml::table& t = *value.as_table();
      if (t.empty()) return "{}";
      std::string out = "{ ";
      bool first = true;
      for (auto&& [k, v] : t) {
        if (!first) out += ", ";
        first = false;
        out += EncodeKey(k.str()) + " = " + EncodeValue(v, true);
      }
      return out + " }";
    }
    default: return "\"\"";
  }
}

std::string EncodeDocument(const toml::table& root, const KeyOrder& order) {
  std::string out;
  EncodeBody(root, {}, order, out);
  // Drops the empty lines that the last blocks left behind, so the text ends in exactly one line
  // break; a document without keys gives an empty text.
  size_t end = out.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  out.resize(end + 1);
  return out + "\n";
}

// An empty array does not count: no number of [[...]] headers can express it, so it is written as
// a plain key with [].
bool IsArrayOfTables(const toml::node& node) {
  const toml::array* a = node.as_array();
  return a != nullptr && !a->empty() && a->is_array_of_tables();
}

// Numbers compare by value across types, so 1 equals 1.0 and such a change leaves the line alone.
// NaN equals NaN, as otherwise a document holding one could never match itself.
bool NodesEqual(const toml::node& a, const toml::node& b) {
  if (a.is_number() && b.is_number()) {
    double x = a.is_integer() ? static_cast<double>(a.as_integer()->get()) : a.as_floating_point()->get();
    double y = b.is_integer() ? static_cast<double>(b.as_integer()->get()) : b.as_floating_point()->get();
    // Two integers are compared as integers, because doubles lose digits above 2^53:
    // 9007199254740992 and 9007199254740993 would look equal.
    if (a.is_integer() && b.is_integer()) return a.as_integer()->get() == b.as_integer()->get();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.type() != b.type()) return false;
  if (const toml::table* ta = a.as_table()) {
    const toml::table& tb = *b.as_table();
    // With equal sizes, finding each key of one table in the other is enough to prove that the key
    // sets match.
    if (ta->size() != tb.size()) return false;
    for (auto&& [k, v] : *ta) {
      const toml::node* w = tb.get(k.str());
      if (w == nullptr || !NodesEqual(v, *w)) return false;
    }
    return true;
  }
  if (const toml::array* aa = a.as_array()) {
    const toml::array& ab = *b.as_array();
    if (aa->size() != ab.size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!NodesEqual(*aa->get(i), *ab.get(i))) return false;
    }
    return true;
  }
  switch (a.type()) {
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    default: return false;
  }
}

namespace {

// One line-level statement of a document.
struct Statement {
  // kOther stands for empty lines and lines with just a comment.
  enum class Kind { kOther, kTable, kArrayTable, kKeyValue };
  Kind kind = Kind::kOther;
  // Byte offsets into the text, end exclusive. Each statement begins where the one before it
  // ended, so together they cover the text without gaps.
  size_t begin = 0, end = 0;  // its lines, with the final line break
  // Set for key-values: the value alone, without the blanks and the comment after it, so a
  // replacement can leave those in place.
  size_t value_begin = 0, value_end = 0;
  Path path;  // absolute: the table of a header, the key of a key-value
  bool IsHeader() const { return kind == Kind::kTable || kind == Kind::kArrayTable; }
};

// Splits a document that toml++ accepted into statements. Values are only
// scanned for their extent; toml++ has already checked them.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  // Good for one call, since the position and the array counts are not reset. Gives nothing when a
  // line does not fit the expected shape.
  std::optional<std::vector<Statement>> Run() {
    std::vector<Statement> out;
    Path current;
    while (p_ < s_.size()) {
      Statement st;
      st.begin = p_;
      SkipBlanks();
      if (AtLineEnd()) {
        SkipComment();
        if (!LineBreak()) return std::nullopt;
      } else if (Peek() == '[') {
        bool array = Peek(1) == '[';
        p_ += array ? 2 : 1;
        std::optional<std::vector<std::string>> key = Key();
        if (!key) return std::nullopt;
        SkipBlanks();
        if (!Take(']') || (array && !Take(']'))) return std::nullopt;
        SkipBlanks();
        SkipComment();
        if (!LineBreak()) return std::nullopt;
        st.kind = array ? Statement::Kind::kArrayTable : Statement::Kind::kTable;
        st.path = Resolve(*key, array);
        current = st.path;
      } else {
        std::optional<std::vector<std::string>> key = Key();
        if (!key) return std::nullopt;
        SkipBlanks();
        if (!Take('=')) return std::nullopt;
        SkipBlanks();
        st.value_begin = p_;
        if (!Value()) return std::nullopt;
        st.value_end = p_;
        SkipBlanks();
        SkipComment();
        if (!LineBreak()) return std::nullopt;
        st.kind = Statement::Kind::kKeyValue;
        st.path = current;
        // A dotted key adds one segment per part: b.c = 1 under [a] gets the path {a, b, c}.
        // Before the first header, current is empty.
        for (std::string& k : *key) st.path.push_back({std::move(k), -1});
      }
      st.end = p_;
      out.push_back(std::move(st));
    }
    return out;
  }

 private:
  // Gives '\0' past the end, so callers can look ahead without testing bounds.
  char Peek(size_t ahead = 0) const { return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || p_ >= s_.size()) return false;
    ++p_;
    return true;
  }
  bool StartsWith(std::string_view t) const { return s_.substr(p_).starts_with(t); }
  void SkipBlanks() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }
  // A comment counts as the line's end, since nothing but the line break can follow it.
  bool AtLineEnd() const { return p_ >= s_.size() || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '#'; }
  void SkipComment() {
    if (Peek() != '#') return;
    while (p_ < s_.size() && s_[p_] != '\n') ++p_;
    // Steps back over the carriage return, so that LineBreak sees "\r\n" as a whole.
    if (p_ > 0 && s_[p_ - 1] == '\r' && p_ < s_.size()) --p_;
  }
  bool LineBreak() {
    // The end of the text passes for a line break, because the last line may lack one.
    if (p_ >= s_.size()) return true;
    if (StartsWith("\r\n")) {
      p_ += 2;
      return true;
    }
    return Take('\n');
  }
  // White space, comments and line breaks, as arrays allow between values.
  void SkipSpace() {
    for (;;) {
      SkipBlanks();
      if (Peek() == '#') SkipComment();
      if (p_ < s_.size() && (s_[p_] == '\n' || s_[p_] == '\r')) {
        ++p_;
        continue;
      }
      return;
    }
  }

  // Reads a dotted key and decodes its parts, since they are compared with keys that toml++ has
  // decoded: a."b.c" gives {a, b.c}. Blanks around the dots are skipped, and the position ends at
  // the first character after the key.
  std::optional<std::vector<std::string>> Key() {
    std::vector<std::string> parts;
    for (;;) {
      SkipBlanks();
      std::string part;
      if (Peek() == '"') {
        ++p_;
        for (;;) {
          if (p_ >= s_.size() || s_[p_] == '\n') return std::nullopt;
          char c = s_[p_++];
          if (c == '"') break;
          if (c != '\\') {
            part += c;
            continue;
          }
          if (!Unescape(part)) return std::nullopt;
        }
      } else if (Peek() == '\'') {
        // A literal key knows no escapes, so the next single quote closes it.
        size_t close = s_.find('\'', p_ + 1);
        if (close == std::string_view::npos) return std::nullopt;
        part = std::string(s_.substr(p_ + 1, close - p_ - 1));
        p_ = close + 1;
      } else {
        size_t start = p_;
        while (p_ < s_.size() && IsBareKey(s_.substr(p_, 1))) ++p_;
        if (p_ == start) return std::nullopt;
        part = std::string(s_.substr(start, p_ - start));
      }
      parts.push_back(std::move(part));
      SkipBlanks();
      if (!Take('.')) return parts;
    }
  }

  // After a backslash in a basic string.
  bool Unescape(std::string& out) {
    char c = Peek();
    ++p_;
    switch (c) {
      case 'b': out += '\b'; return true;
      case 't': out += '\t'; return true;
      case 'n': out += '\n'; return true;
      case 'f': out += '\f'; return true;
      case 'r': out += '\r'; return true;
      case 'e': out += '\x1b'; return true;
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'u':
      case 'U': {
        size_t n = c == 'u' ? 4 : 8;
        if (p_ + n > s_.size()) return false;
        uint32_t cp = 0;
        for (size_t i = 0; i < n; ++i) {
          char h = s_[p_ + i];
          int d = HexValue(h);
          if (d < 0) return false;
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        p_ += n;
        AppendUtf8(out, cp);
        return true;
      }
      default: return false;
    }
  }

  // Moves past one value without decoding it. Triple quotes must be tested first, or """ would
  // pass for an empty string followed by a stray quote.
  bool Value() {
    if (StartsWith("\"\"\"")) return MultiLine('"', true);
    if (StartsWith("'''")) return MultiLine('\'', false);
    char c = Peek();
    if (c == '"' || c == '\'') {
      ++p_;
      for (;;) {
        if (p_ >= s_.size() || s_[p_] == '\n') return false;
        char d = s_[p_++];
        if (d == c) return true;
        // Skips the escaped character, so \" does not end a basic string. In a literal string the
        // backslash is plain text.
        if (c == '"' && d == '\\') ++p_;
      }
    }
    if (c == '[') {
      ++p_;
      for (;;) {
        SkipSpace();
        // Tested again after each comma, which lets an empty array and a trailing comma through.
        if (Take(']')) return true;
        if (!Value()) return false;
        SkipSpace();
        if (Take(',')) continue;
        return Take(']');
      }
    }
    if (c == '{') {
      ++p_;
      for (;;) {
        SkipSpace();
        if (Take('}')) return true;
        if (!Key()) return false;
        SkipBlanks();
        if (!Take('=')) return false;
        SkipBlanks();
        if (!Value()) return false;
        SkipSpace();
        if (Take(',')) continue;
        return Take('}');
      }
    }
    size_t start = p_;
    for (;;) {
      while (p_ < s_.size() && std::string_view(" \t\r\n,]}#").find(s_[p_]) == std::string_view::npos) ++p_;
      // A local date-time may separate date and time by a space.
      bool date = p_ - start == 10 && s_[start + 4] == '-' && s_[start + 7] == '-';
      if (date && Peek() == ' ' && std::isdigit(static_cast<unsigned char>(Peek(1))) &&
          std::isdigit(static_cast<unsigned char>(Peek(2))) && Peek(3) == ':') {
        // The run is longer than ten characters from here on, so this happens at most once per
        // value: 1979-05-27 07:32:00 is taken whole, while 1979-05-27 followed by a comment ends
        // at the date.
        ++p_;
        continue;
      }
      break;
    }
    return p_ > start;
  }

  bool MultiLine(char quote, bool escapes) {
    p_ += 3;
    std::string close(3, quote);
    for (;;) {
      if (p_ >= s_.size()) return false;
      if (escapes && s_[p_] == '\\') {
        // Passes over the escaped character as well, so an escaped quote cannot count towards the
        // closing delimiter.
        p_ += 2;
        continue;
      }
      if (StartsWith(close)) {
        p_ += 3;
        // Up to two quotes may stand directly before the delimiter as content. Of five quotes in a
        // row the scan meets the first three, and the other two are still part of the string.
        for (int extra = 0; extra < 2 && Peek() == quote; ++extra) ++p_;
        return true;
      }
      ++p_;
    }
  }

  // The absolute path of a header: a key that names an array of tables
  // refers to its last element.
  Path Resolve(const std::vector<std::string>& keys, bool array) {
    Path path;
    for (size_t i = 0; i < keys.size(); ++i) {
      path.push_back({keys[i], -1});
      // The id includes the element indexes chosen so far, so nested arrays are counted per parent
      // element. After [[a]], [[a.b]], [[a]], a further [[a.b]] resolves to {a, #1, b, #0}.
      std::string id = Id(path);
      if (i + 1 == keys.size() && array) {
        // The old count is the new element's index, and the raised count is the number of
        // elements. That is why a later key that refers to the last element takes the count less
        // one.
        path.push_back({"", counts_[id]++});
      } else if (auto it = counts_.find(id); it != counts_.end()) {
        path.push_back({"", it->second - 1});
      }
    }
    return path;
  }

  // The separator before each segment keeps {ab} and {a, b} apart.
  static std::string Id(const Path& path) {
    std::string id;
    for (const Seg& s : path) id += s.index >= 0 ? "\x1f#" + std::to_string(s.index) : "\x1f" + s.key;
    return id;
  }

  std::string_view s_;
  size_t p_ = 0;
  // The number of [[...]] headers seen so far for each array, by Id.
  std::map<std::string, long> counts_;
};

// Applies the differences between two documents to the text of the first.
class Editor {
 public:
  // Keeps a view of the text and references to origins and order, so all three must outlive the
  // editor.
  Editor(std::string_view text, std::vector<Statement> statements, const Origins& origins, const KeyOrder& order)
      : text_(text), st_(std::move(statements)), removed_(st_.size(), false), origins_(origins), order_(order) {}

  // Records what turns before into after for the table at path. Paths name places in the original
  // text, so they carry the old element indexes.
  void DiffTable(const Path& path, const toml::table& before, const toml::table& after) {
    for (auto&& [k, v] : before) {
      if (!after.contains(k.str())) Remove(Child(path, std::string(k.str())));
    }
    for (const std::string& k : OrderedKeys(after, order_(SchemaPath(path)))) {
      const toml::node& next = *after.get(k);
      const toml::node* prev = before.get(k);
      Path sub = Child(path, k);
      if (prev == nullptr) {
        Insert(sub, next);
      } else if (NodesEqual(*prev, next)) {
        continue;
      } else if (int s = FindKeyValue(sub); s >= 0) {
        Replace(s, next);
      } else if (prev->is_table() && next.is_table()) {
        DiffTable(sub, *prev->as_table(), *next.as_table());
      } else if (IsArrayOfTables(*prev) && IsArrayOfTables(next)) {
        DiffArray(sub, *prev->as_array(), *next.as_array());
      } else {
        // The value changed its form, for example from a table with a header to a number, so the
        // old statements go and the new value is placed afresh.
        Remove(sub);
        Insert(sub, next);
      }
    }
  }

  // Copies the statements in order and merges in the noted changes. Needs the insertions sorted by
  // position. Gives nothing after a failure.
  std::optional<std::string> Result() const {
    if (failed_) return std::nullopt;
    std::string out;
    size_t next_insert = 0;
    auto emit_inserts = [&](size_t pos) {
      for (; next_insert < inserts_.size() && inserts_[next_insert].pos == pos; ++next_insert) {
        // The last line of the original may lack a line break; without this, the new text would
        // run on in that line.
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += inserts_[next_insert].text;
      }
    };
    for (size_t i = 0; i < st_.size(); ++i) {
      const Statement& s = st_[i];
      // Comes before the test for removal, so text inserted where a removed statement begins is
      // not lost.
      emit_inserts(s.begin);
      if (removed_[i]) continue;
      if (auto r = replaced_.find(i); r != replaced_.end()) {
        // Keeps the key, the spacing and the comment: port = 80 # web, changed to 81, becomes port
        // = 81 # web.
        out.append(text_.substr(s.begin, s.value_begin - s.begin));
        out += r->second;
        out.append(text_.substr(s.value_end, s.end - s.value_end));
      } else {
        out.append(text_.substr(s.begin, s.end - s.begin));
      }
    }
    emit_inserts(text_.size());
    // An insertion that is not at the start of a statement or the end of the text is never reached
    // and also holds up those after it, so the edit is given up.
    if (next_insert != inserts_.size()) return std::nullopt;
    return out;
  }

  // Call after the diff and before Result. The sort is stable, so insertions at the same position
  // keep the order in which they were noted.
  void SortInsertions() {
    std::stable_sort(inserts_.begin(), inserts_.end(),
                     [](const Insertion& a, const Insertion& b) { return a.pos < b.pos; });
  }

 private:
  struct Insertion {
    size_t pos;
    std::string text;
  };

  // Gives the index of the statement or -1. It takes no notice of removals, which is why Replace
  // checks for them.
  int FindKeyValue(const Path& path) const {
    for (size_t i = 0; i < st_.size(); ++i) {
      if (st_[i].kind == Statement::Kind::kKeyValue && st_[i].path == path) return static_cast<int>(i);
    }
    return -1;
  }

  // A table can exist without a header: [a.b] alone implies a, and looking up a gives -1.
  int FindHeader(const Path& path) const {
    for (size_t i = 0; i < st_.size(); ++i) {
      if (st_[i].IsHeader() && st_[i].path == path) return static_cast<int>(i);
    }
    return -1;
  }

  // The statements of a header's own block: up to the next header.
  size_t BlockEnd(size_t header) const {
    size_t i = header + 1;
    while (i < st_.size() && !st_[i].IsHeader()) ++i;
    return i;
  }

  // Where a table's content ends: after the last key or header of it and of
  // the tables below it that follow it.
  size_t ContentEnd(size_t header) const {
    size_t pos = st_[header].end;
    for (size_t i = header + 1; i < st_.size(); ++i) {
      if (st_[i].IsHeader() && !HasPrefix(st_[i].path, st_[header].path)) break;
      // Empty lines and comments do not move the position, so new text goes right after the last
      // key or header, ahead of a comment that leads up to the next header.
      if (st_[i].kind != Statement::Kind::kOther) pos = st_[i].end;
    }
    return pos;
  }

  void Replace(int s, const toml::node& value) {
    // A statement that is already removed or replaced means two changes conflict, so the whole
    // edit fails instead of letting one win.
    if (removed_[s] || replaced_.count(s)) {
      failed_ = true;
      return;
    }
    replaced_[s] = EncodeValue(value);
  }

  // Every statement of the path: its keys, and the blocks of its tables.
  void Remove(const Path& path) {
    for (size_t i = 0; i < st_.size(); ++i) {
      // The prefix match also finds dotted keys: removing a takes a.b = 1 along. For a header the
      // whole block goes, with its comments and empty lines.
      if (!HasPrefix(st_[i].path, path)) continue;
      if (st_[i].kind == Statement::Kind::kKeyValue) {
        removed_[i] = true;
      } else if (st_[i].IsHeader()) {
        for (size_t j = i; j < BlockEnd(i); ++j) removed_[j] = true;
      }
    }
  }

  void Insert(const Path& path, const toml::node& value) {
    Path parent(path.begin(), path.end() - 1);
    bool block = value.is_table() || IsArrayOfTables(value);
    int header = parent.empty() ? -1 : FindHeader(parent);
    // Without an element index above it, a [a.b] header means the same table anywhere in the text
    // and may go at the end. Below an element it would attach to the last [[a]] above it, so it
    // needs the parent's header as an anchor; failing that, the value becomes a key line.
    bool plain_parent = std::none_of(parent.begin(), parent.end(), [](const Seg& s) { return s.index >= 0; });
    if (block && (header >= 0 || plain_parent)) {
      std::string text;
      if (value.is_table()) {
        text = "\n[" + HeaderKey(path) + "]\n";
        EncodeBody(*value.as_table(), path, order_, text);
      } else {
        long i = 0;
        for (const toml::node& e : *value.as_array()) {
          text += "\n[[" + HeaderKey(path) + "]]\n";
          EncodeBody(*e.as_table(), Element(path, i++), order_, text);
        }
      }
      inserts_.push_back({header >= 0 ? ContentEnd(header) : text_.size(), std::move(text)});
      return;
    }
    InsertKey(path, value);
  }

  // A key line in the block of the nearest table above it that has a header
  // (or at the top), with a dotted key for the tables in between.
  void InsertKey(const Path& path, const toml::node& value) {
    // base is the length of the path of the table whose block takes the line. For {a, b, x} with
    // just an [a] header, the search stops at 1 and the line reads b.x = ...; 0 stands for the
    // top.
    size_t base = path.size() - 1;
    int header = -1;
    for (; base > 0; --base) {
      header = FindHeader(Path(path.begin(), path.begin() + base));
      if (header >= 0) break;
    }
    std::vector<std::string> rel;
    for (size_t i = base; i < path.size(); ++i) {
      // A dotted key cannot point into an array element.
      if (path[i].index >= 0) {
        failed_ = true;
        return;
      }
      rel.push_back(path[i].key);
    }
    size_t pos;
    if (header >= 0) {
      pos = st_[header].end;
      // Stays within the header's own block, because a key after the next header would belong to
      // another table. Without keys in the block, the line goes right below the header.
      for (size_t i = header + 1; i < BlockEnd(header); ++i) {
        if (st_[i].kind == Statement::Kind::kKeyValue) pos = st_[i].end;
      }
    } else {
      // At the top, the line goes directly before the first header. Without headers it follows the
      // last key, or ends the text if there is no key either.
      pos = text_.size();
      for (size_t i = 0; i < st_.size(); ++i) {
        if (st_[i].IsHeader()) {
          pos = st_[i].begin;
          break;
        }
        if (st_[i].kind == Statement::Kind::kKeyValue) pos = st_[i].end;
      }
    }
    inserts_.push_back({pos, DottedKey(rel) + " = " + EncodeValue(value) + "\n"});
  }

  void DiffArray(const Path& path, const toml::array& before, const toml::array& after) {
    // For each new element, the index of the old one it came from, or -1. If origins has no list
    // of fitting length, elements pair up by position: three before and four after give {0, 1, 2,
    // -1}.
    std::vector<long> from;
    if (auto it = origins_.find(SchemaPath(path)); it != origins_.end() && it->second.size() == after.size()) {
      from = it->second;
    } else {
      for (size_t j = 0; j < after.size(); ++j) from.push_back(j < before.size() ? static_cast<long>(j) : -1);
    }
    // Kept elements stay in their order and new ones come last.
    long last = -1;
    bool seen_new = false;
    for (long o : from) {
      if (o < 0) {
        seen_new = true;
      } else if (seen_new || o <= last || o >= static_cast<long>(before.size())) {
        failed_ = true;
        return;
      } else {
        last = o;
      }
    }
    std::set<long> kept(from.begin(), from.end());
    for (long i = 0; i < static_cast<long>(before.size()); ++i) {
      if (!kept.count(i)) Remove(Element(path, i));
    }
    std::string text;
    for (size_t j = 0; j < after.size(); ++j) {
      const toml::table& next = *after.get(j)->as_table();
      if (from[j] >= 0) {
        // Uses the old index, since the statements are numbered by the original text.
        DiffTable(Element(path, from[j]), *before.get(from[j])->as_table(), next);
        continue;
      }
      text += "\n[[" + HeaderKey(path) + "]]\n";
      EncodeBody(next, Element(path, static_cast<long>(j)), order_, text);
    }
    if (text.empty()) return;
    // New elements follow the last old one. This works even when that one is being removed, as its
    // place in the text remains. There is at least one, because an empty array does not count as
    // an array of tables.
    int header = FindHeader(Element(path, static_cast<long>(before.size()) - 1));
    if (header < 0) {
      failed_ = true;
      return;
    }
    inserts_.push_back({ContentEnd(header), std::move(text)});
  }

  std::string_view text_;
  std::vector<Statement> st_;
  // Runs parallel to the statements, one flag for each.
  std::vector<bool> removed_;
  // The encoded new value by statement index.
  std::map<size_t, std::string> replaced_;
  std::vector<Insertion> inserts_;
  const Origins& origins_;
  const KeyOrder& order_;
  // Never reset: one failed step makes the whole edit give no result.
  bool failed_ = false;
};

}  // namespace

// before must be what text parses to, as the differences are looked up in the statements of the
// text. Gives nothing if the text cannot be split, a change cannot be placed or the outcome does
// not match after.
std::optional<std::string> EditDocument(std::string_view text, const toml::table& before, const toml::table& after,
                                        const Origins& origins, const KeyOrder& order) {
  std::optional<std::vector<Statement>> statements = Lexer(text).Run();
  if (!statements) return std::nullopt;
  Editor editor(text, std::move(*statements), origins, order);
  editor.DiffTable({}, before, after);
  editor.SortInsertions();
  std::optional<std::string> out = editor.Result();
  if (!out) return std::nullopt;
  // The edit must read back as the document asked for; anything the scan
  // above did not foresee is caught here.
  try {
    if (!NodesEqual(toml::parse(*out), after)) return std::nullopt;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tarnwick::configweb
