#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/encoding.h"
#include "base/json_text.h"

namespace tarnwick {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What a number's text reads as: the library's signed or unsigned integer
// kind as it would choose, or a float.
struct Number {
  enum Kind { kSigned, kUnsigned, kFloat } kind;
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  double float_value = 0;
};

// What the document reader and the member reader share: the grammar's
// small pieces and the values of the leaves (strings, numbers, literals);
// what becomes of an object or an array is each one's own.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

 protected:
  bool More() const { return at_ < text_.size(); }
  // Needs at_ < text_.size(), so callers test More() first.
  char Peek() const { return text_[at_]; }

  void SkipSpace() {
    while (More() && (Peek() == ' ' || Peek() == '\n' || Peek() == '\r' || Peek() == '\t')) ++at_;
  }

  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Whether one more level of nesting is allowed: deeper than the parsers
  // allow, the caller words the refusal.
  bool Deeper() {
    if (depth_ == kMaxJsonDepth) return false;
    ++depth_;
    return true;
  }

  // After a member or an element: true at the closing bracket (consumed),
  // false at a comma (consumed); `ok` turns false on anything else.
  bool Closes(char close, bool& ok) {
    SkipSpace();
    if (More() && Peek() == ',') {
      ++at_;
      SkipSpace();
      return false;
    }
    ok = More() && Peek() == close;
    // On failure this may step past the end of the text; the callers return ok at once, so at_ is
    // not used again.
    ++at_;
    return true;
  }

  // A string at the opening quote, its value appended to out (none: only
  // checked).
  bool String(std::string* out) {
    ++at_;  // the opening quote
    for (;;) {
      size_t run = at_;
      at_ = PlainRunEnd(text_, at_);
      if (out != nullptr) out->append(text_.data() + run, at_ - run);
      if (!More()) return false;
      unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (!Escape(out)) return false;
      } else if (c < 0x20) {
        return false;  // control characters must be escaped
      } else {
        int n = Utf8Sequence(text_, at_);
        if (n < 0) return false;
        if (out != nullptr) out->append(text_.data() + at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
      }
    }
  }

  // A member's key and its colon, up to the value: the key decoded into out
  // (none: only checked), and as written between its quotes into raw.
  bool MemberKey(std::string* out, std::string_view* raw = nullptr) {
    if (!More() || Peek() != '"') return false;
    size_t from = at_ + 1;
    if (!String(out)) return false;
    if (raw != nullptr) *raw = text_.substr(from, at_ - 1 - from);
    SkipSpace();
    if (!More() || Peek() != ':') return false;
    ++at_;
    SkipSpace();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool ReadNumber(Number& out) {
    size_t start = at_;
    bool negative = Peek() == '-';
    if (negative) ++at_;
    if (!More() || !IsDigit(Peek())) return false;
    if (Peek() == '0') {
      ++at_;
    } else {
      while (More() && IsDigit(Peek())) ++at_;
    }
    bool integer = true;
    if (More() && Peek() == '.') {
      integer = false;
      ++at_;
      if (!Digits()) return false;
    }
    if (More() && (Peek() == 'e' || Peek() == 'E')) {
      integer = false;
      ++at_;
      if (More() && (Peek() == '+' || Peek() == '-')) ++at_;
      if (!Digits()) return false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    // Out of range: the library reads a float or refuses; it decides.
    if (integer && negative) {
      out.kind = Number::kSigned;
      return std::from_chars(first, last, out.signed_value).ec == std::errc();
    }
    if (integer) {
      out.kind = Number::kUnsigned;
      return std::from_chars(first, last, out.unsigned_value).ec == std::errc();
    }
    out.kind = Number::kFloat;
    return std::from_chars(first, last, out.float_value).ec == std::errc() && std::isfinite(out.float_value);
  }

  std::string_view text_;
  size_t at_ = 0;
  // Objects and arrays open at this point; 256 may be open at once, and the next one inside them
  // is refused.
  size_t depth_ = 0;

 private:
  // Four hex digits after "\u"; -1 when they are not.
  int Hex4() {
    // at_ is at most text_.size() here, so the unsigned subtraction cannot wrap.
    if (text_.size() - at_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text_[at_++];
      int d = HexValue(c);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  bool Escape(std::string* out) {
    ++at_;  // the backslash
    if (!More()) return false;
    char c = text_[at_++];
    char decoded;
    switch (c) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      case 'u': decoded = 0; break;
      default: return false;
    }
    if (c != 'u') {
      if (out != nullptr) *out += decoded;
      return true;
    }
    int cp = Hex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {  // a high surrogate: its low half must follow
      if (text_.substr(at_, 2) != "\\u") return false;
      at_ += 2;
      int low = Hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out != nullptr) AppendUtf8(*out, static_cast<uint32_t>(cp));
    return true;
  }

  bool Digits() {
    size_t start = at_;
    while (More() && IsDigit(Peek())) ++at_;
    // False when there was no digit at all, which refuses `1.` and `1e+`.
    return at_ > start;
  }
};

template <class J>
class Reader : Scanner {
 public:
  using Scanner::Scanner;

  // The text must be one value with nothing but space around it: `1 2` stops with at_ on the 2 and
  // fails.
  bool Document(J& out) {
    SkipSpace();
    if (!Value(out)) return false;
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  bool Value(J& out) {
    if (!More()) return false;
    switch (Peek()) {
      case '{':
      case '[': {
        if (!Deeper()) return false;
        bool ok = Peek() == '{' ? Object(out) : Array(out);
        --depth_;
        return ok;
      }
      case '"': {
        // A string with nothing to decode, the usual kind, is made at its
        // size at once; appending to an empty one would grow it.
        size_t end = PlainRunEnd(text_, at_ + 1);
        if (end < text_.size() && text_[end] == '"') {
          out = std::string(text_.substr(at_ + 1, end - at_ - 1));
          at_ = end + 1;
          return true;
        }
        std::string s;
        if (!String(&s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
      case 'f':
      case 'n': return Word(out);
      default: {
        Number n;
        if (!ReadNumber(n)) return false;
        switch (n.kind) {
          case Number::kSigned: out = n.signed_value; break;
          case Number::kUnsigned: out = n.unsigned_value; break;
          case Number::kFloat: out = n.float_value; break;
        }
        return true;
      }
    }
  }

  bool Word(J& out) {
    if (Literal("true")) {
      out = true;
    } else if (Literal("false")) {
      out = false;
    } else if (Literal("null")) {
      out = nullptr;
    } else {
      return false;
    }
    return true;
  }

  bool Object(J& out) {
    ++at_;
    out = J::object();
    auto& members = *out.template get_ptr<typename J::object_t*>();
    SkipSpace();
    if (More() && Peek() == '}') {
      ++at_;
      return true;
    }
    for (bool ok = true;;) {
      std::string key;
      if (!MemberKey(&key)) return false;
      // A repeated key keeps its first place and its last value, as the
      // library's parser does.
      if (!Value(members[std::move(key)])) return false;
      if (Closes('}', ok)) return ok;
    }
  }

  bool Array(J& out) {
    ++at_;
    out = J::array();
    auto& elements = *out.template get_ptr<typename J::array_t*>();
    SkipSpace();
    if (More() && Peek() == ']') {
      ++at_;
      return true;
    }
    for (bool ok = true;;) {
      // The slot comes first and is filled in place. The reference to it stays valid because the
      // nested call grows only containers inside this element, not elements itself. In `[1,]` the
      // new slot meets `]`, which Number refuses.
      elements.emplace_back();
      if (!Value(elements.back())) return false;
      if (Closes(']', ok)) return ok;
    }
  }
};

// Walks a value as the reader would read it, building nothing; for the
// document's own object, it notes each member's key and value text.
class MemberReader : Scanner {
 public:
  using Scanner::Scanner;

  // The object's members; those of the object under nested_key go to
  // `nested` as well, when it is given.
  bool Document(std::vector<RawMember>& members, std::string_view nested_key = {},
                std::vector<RawMember>* nested = nullptr) {
    nested_key_ = nested_key;
    nested_ = nested;
    SkipSpace();
    if (!More() || Peek() != '{' || !Deeper() || !Container('}', &members)) return false;
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  bool Value(std::vector<RawMember>* members = nullptr) {
    if (!More()) return false;
    switch (Peek()) {
      case '{':
      case '[': {
        if (!Deeper()) return false;
        bool ok = Container(Peek() == '{' ? '}' : ']', Peek() == '{' ? members : nullptr);
        --depth_;
        return ok;
      }
      case '"': return String(nullptr);
      case 't': return Literal("true");
      case 'f': return Literal("false");
      case 'n': return Literal("null");
      default: {
        Number n;
        return ReadNumber(n);
      }
    }
  }

  // An object's members or an array's elements, at the opening bracket;
  // an object's go to `members` as well, when it is given.
  bool Container(char close, std::vector<RawMember>* members) {
    bool top = members != nullptr && members != nested_;
    ++at_;
    SkipSpace();
    if (More() && Peek() == close) {
      ++at_;
      return true;
    }
    for (bool ok = true;;) {
      std::string_view key;
      if (close == '}') {
        if (!MemberKey(nullptr, members != nullptr ? &key : nullptr)) return false;
      }
      size_t from = at_;
      if (!Value(top && nested_ != nullptr && key == nested_key_ ? nested_ : nullptr)) return false;
      if (members != nullptr) {
        // A key with an escape would need decoding, and a repeated one the
        // library's rule: both are left to the reader.
        if (key.find('\\') != std::string_view::npos) return false;
        for (const RawMember& m : *members) {
          if (m.key == key) return false;
        }
        members->push_back({key, text_.substr(from, at_ - from)});
      }
      if (Closes(close, ok)) return ok;
    }
  }

  std::string_view nested_key_;
  std::vector<RawMember>* nested_ = nullptr;
};

template <class J>
std::optional<J> Read(std::string_view text) {
  J out;
  if (!Reader<J>(text).Document(out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Json> ReadJson(std::string_view text) { return Read<Json>(text); }
std::optional<OrderedJson> ReadOrderedJson(std::string_view text) { return Read<OrderedJson>(text); }

std::optional<std::vector<RawMember>> ReadRawMembers(std::string_view text) {
  std::vector<RawMember> members;
  members.reserve(8);
  if (!ReadRawMembers(text, members)) return std::nullopt;
  return members;
}

bool ReadRawMembers(std::string_view text, std::vector<RawMember>& members) {
  members.clear();
  return MemberReader(text).Document(members);
}

bool ReadRawMembers(std::string_view text, std::vector<RawMember>& members, std::string_view key,
                    std::vector<RawMember>& nested) {
  members.clear();
  nested.clear();
  return MemberReader(text).Document(members, key, &nested);
}

}  // namespace tarnwick
