#include "base/json_writer.h"

#include <fmt/format.h>

#include <array>
#include <utf8proc.h>

namespace tarnwick {

namespace {

// Bytes that end a plain run: control characters, '"', '\\' and non-ASCII.
constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> special{};
  for (int c = 0; c < 256; ++c) special[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return special;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

}  // namespace

void JsonWriter::AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t run = i;
    while (run < s.size() && !kSpecial[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      utf8proc_int32_t cp;
      utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
      if (n <= 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, static_cast<size_t>(n));
        i += static_cast<size_t>(n);
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escaped, 6);
      }
    }
    ++i;
  }
  out += '"';
}

void JsonWriter::NewLine() {
  out_ += '\n';
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (indent_ >= 0) NewLine();
}

void JsonWriter::Begin(char open, bool array) {
  BeforeValue();
  out_ += open;
  stack_.push_back(Level{array, true});
}

void JsonWriter::End(char close) {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ >= 0 && !empty) NewLine();
  out_ += close;
}

JsonWriter& JsonWriter::BeginObject() {
  Begin('{', false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  End('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Begin('[', true);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  End(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ >= 0 ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Float(float value) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", value);
  return *this;
}

JsonWriter& JsonWriter::RawValue(std::string_view json) {
  BeforeValue();
  out_ += json;
  return *this;
}

void JsonWriter::AppendDocument(std::string encoded) {
  BeforeValue();
  if (indent_ > 0 && !stack_.empty()) {
    // The document was laid out from column 0: shift its lines to this depth.
    std::string pad(stack_.size() * static_cast<size_t>(indent_), ' ');
    std::string shifted;
    shifted.reserve(encoded.size());
    for (char c : encoded) {
      shifted += c;
      if (c == '\n') shifted += pad;
    }
    encoded = std::move(shifted);
  }
  out_ += encoded;
}

JsonWriter& JsonWriter::Value(const Json& value) {
  AppendDocument(indent_ >= 0 ? EncodeJsonIndent(value) : EncodeJson(value));
  return *this;
}

JsonWriter& JsonWriter::Value(const OrderedJson& value) {
  AppendDocument(indent_ >= 0 ? EncodeJsonIndent(value) : EncodeJson(value));
  return *this;
}

}  // namespace tarnwick
