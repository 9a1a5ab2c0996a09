#include "base/json_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/json_text.h"

namespace tarnwick {

namespace {

// The letter after the backslash for the escapes with one, 0 for the
// control characters written as \u00XX.
constexpr std::array<char, 0x60> kEscapeLetter = [] {
  std::array<char, 0x60> letter{};
  letter['"'] = '"';
  letter['\\'] = '\\';
  letter['\b'] = 'b';
  letter['\f'] = 'f';
  letter['\n'] = 'n';
  letter['\r'] = 'r';
  letter['\t'] = 't';
  return letter;
}();

// A line break and the usual indentation, copied from here in one piece:
// appending a count of spaces costs several times as much.
constexpr std::string_view kBreak = "\n                                                                ";

}  // namespace

void JsonWriter::AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Short runs and escapes gather in a buffer that goes out in one append;
  // a long run is copied straight from s.
  constexpr size_t kShortRun = 32;
  char buf[256];
  size_t n = 0;
  auto flush = [&] {
    out.append(buf, n);
    n = 0;
  };
  auto escape = [&](unsigned char c) {
    buf[n] = '\\';
    if (char letter = kEscapeLetter[c]; letter != 0) {
      buf[n + 1] = letter;
      n += 2;
    } else {  // the other control characters
      std::memcpy(buf + n + 1, "u00", 3);
      buf[n + 4] = kHex[c >> 4];
      buf[n + 5] = kHex[c & 15];
      n += 6;
    }
  };
  buf[n++] = '"';
  size_t i = 0;
  while (i < s.size()) {
    // Room for a word of escapes, a short run and a replacement.
    if (n + 8 * 6 + kShortRun + 8 > sizeof buf) flush();
    size_t left = s.size() - i;
    size_t width = std::min<size_t>(left, 8);
    // The tail: the bytes that fill up its word are plain, and those
    // copied past the end are not counted.
    uint64_t word = left < 8 ? LoadTail(s.data() + i, left) : LoadWord(s.data() + i);
    uint64_t special = SpecialBytes(word);
    if (special == 0) {
      if (left < 8) {
        std::memcpy(buf + n, &word, 8);
        n += left;
        break;
      }
      size_t run = PlainRunEnd(s, i + 8);
      if (run - i > kShortRun) {
        flush();
        out.append(s.data() + i, run - i);
      } else {
        std::memcpy(buf + n, s.data() + i, run - i);
        n += run - i;
      }
      i = run;
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      if ((special & word) == 0) {
        // Escapes only, no byte of 0x80 or more, as in text full of them
        // (an encoded document in a string): each is taken in turn, with
        // the plain bytes before it from the word itself.
        size_t from = 0;
        do {
          size_t at = PlainHead(special);
          uint64_t rest = word >> (8 * from);
          std::memcpy(buf + n, &rest, 8);
          n += at - from;
          escape(static_cast<unsigned char>(word >> (8 * at)));
          from = at + 1;
          special &= special - 1;
        } while (special != 0);
        if (from < width) {
          uint64_t rest = word >> (8 * from);
          std::memcpy(buf + n, &rest, 8);
          n += width - from;
        }
        i += width;
        continue;
      }
    }
    // The plain bytes up to the first special one, then that one.
    size_t head = PlainHead(special);
    std::memcpy(buf + n, &word, 8);
    n += head;
    i += head;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      int length = Utf8Sequence(s, i);
      if (length > 0) {
        std::memcpy(buf + n, s.data() + i, static_cast<size_t>(length));
        n += static_cast<size_t>(length);
      } else {
        // One U+FFFD for the malformed sequence; the byte that broke it
        // is read again, as the library's encoder does it.
        std::memcpy(buf + n, "\xEF\xBF\xBD", 3);
        n += 3;
        length = -length;
      }
      i += static_cast<size_t>(length);
      continue;
    }
    escape(c);
    ++i;
  }
  if (n == sizeof buf) flush();
  buf[n++] = '"';
  flush();
}

void JsonWriter::NewLine() {
  size_t spaces = open_.size() * static_cast<size_t>(indent_);
  if (spaces < kBreak.size()) {
    out_.append(kBreak.data(), 1 + spaces);
  } else {
    out_ += '\n';
    out_.append(spaces, ' ');
  }
}

void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back() == 0) out_ += ',';
  open_.back() = 0;
  if (indent_ >= 0) NewLine();
}

void JsonWriter::Begin(char open) {
  BeforeValue();
  out_ += open;
  open_.push_back(1);
}

void JsonWriter::End(char close) {
  bool empty = open_.back() == 1;
  open_.pop_back();
  if (indent_ >= 0 && !empty) NewLine();
  out_ += close;
}

JsonWriter& JsonWriter::BeginObject() {
  Begin('{');
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  End('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Begin('[');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  End(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  // A short plain key goes out with its comma, line break, indentation and
  // colon in one append: most keys are such, and an append costs more than
  // the bytes it copies.
  size_t spaces = indent_ >= 0 ? open_.size() * static_cast<size_t>(indent_) : 0;
  if (key.size() <= 16 && spaces <= 32 && !open_.empty() && !after_key_) {
    // Its bytes as two words, filled up with spaces, which are plain.
    constexpr uint64_t kSpaces = 0x2020202020202020ull;
    size_t size = key.size(), rest = size > 8 ? size - 8 : 0;
    uint64_t head = size >= 8 ? LoadWord(key.data()) : LoadTail(key.data(), size);
    uint64_t tail = rest == 8 ? LoadWord(key.data() + 8) : rest > 0 ? LoadTail(key.data() + 8, rest) : kSpaces;
    if ((SpecialBytes(head) | SpecialBytes(tail)) == 0) {
      char buf[1 + 33 + 1 + 16 + 3];
      size_t n = 0;
      if (open_.back() == 0) buf[n++] = ',';
      open_.back() = 0;
      if (indent_ >= 0) {
        std::memcpy(buf + n, kBreak.data(), 33);
        n += 1 + spaces;
      }
      buf[n++] = '"';
      std::memcpy(buf + n, &head, 8);
      std::memcpy(buf + n + 8, &tail, 8);
      n += size;
      buf[n++] = '"';
      buf[n++] = ':';
      buf[n] = ' ';
      n += indent_ >= 0 ? 1 : 0;
      out_.append(buf, n);
      after_key_ = true;
      return *this;
    }
  }
  BeforeValue();
  AppendQuoted(out_, key);
  if (indent_ >= 0) {
    out_.append(": ", 2);
  } else {
    out_ += ':';
  }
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
  fmt::format_int text(value);
  out_.append(text.data(), text.size());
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

template <class J>
void JsonWriter::Document(const J& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
      BeginObject();
      for (auto it = value.begin(); it != value.end(); ++it) {
        Key(it.key());
        Document(it.value());
      }
      EndObject();
      break;
    case Type::array:
      BeginArray();
      for (const J& item : value) Document(item);
      EndArray();
      break;
    case Type::string:
      String(value.template get_ref<const std::string&>());
      break;
    case Type::boolean:
      Bool(value.template get<bool>());
      break;
    case Type::number_integer:
      Int(value.template get<int64_t>());
      break;
    case Type::number_unsigned:
      RawValue(fmt::format_int(value.template get<uint64_t>()).c_str());
      break;
    case Type::null:
      Null();
      break;
    default:
      // Floats keep the library's shortest round-trip form ("1.0", "1e+20");
      // binary values (no code here makes them) are written compactly.
      RawValue(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

JsonWriter& JsonWriter::Value(const Json& value) {
  Document(value);
  return *this;
}

JsonWriter& JsonWriter::Value(const OrderedJson& value) {
  Document(value);
  return *this;
}

}  // namespace tarnwick
