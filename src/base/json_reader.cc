/*
 * A recursive-descent parser with a single position, at_, that only moves forward. Document calls
 * Value, which picks a method by the first byte; Object and Array call Value again for what they
 * hold, so the call stack mirrors the nesting. A method returns false at the first thing it cannot
 * take, and that false passes straight up to Read, which drops the half-built value and gives
 * nullopt. One template serves both key-order policies.
 */
#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/encoding.h"
#include "base/json_text.h"

namespace tarnwick {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

template <class J>
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The text must be one value with nothing but space around it: `1 2` stops with at_ on the 2 and
  // fails.
  bool Document(J& out) {
    SkipSpace();
    if (!Value(out)) return false;
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  bool More() const { return at_ < text_.size(); }
  // Needs at_ < text_.size(), so callers test More() first.
  char Peek() const { return text_[at_]; }

  void SkipSpace() {
    while (More() && (Peek() == ' ' || Peek() == '\n' || Peek() == '\r' || Peek() == '\t')) ++at_;
  }

  bool Value(J& out) {
    if (!More()) return false;
    switch (Peek()) {
      case '{':
      case '[': {
        // Deeper than the parsers allow: the caller words the refusal.
        if (depth_ == kMaxJsonDepth) return false;
        ++depth_;
        bool ok = Peek() == '{' ? Object(out) : Array(out);
        --depth_;
        return ok;
      }
      case '"': {
        std::string s;
        if (!String(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': return Literal("true", J(true), out);
      case 'f': return Literal("false", J(false), out);
      case 'n': return Literal("null", J(nullptr), out);
      default: return Number(out);
    }
  }

  bool Literal(std::string_view word, J value, J& out) {
    // substr clips at the end of the text, so a cut-off `tru` just compares unequal. `truex`
    // passes here and fails in the caller, which finds no comma, bracket or end after the word.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    out = std::move(value);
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

  bool Object(J& out) {
    ++at_;
    out = J::object();
    // Members are added through the underlying container, so each value is parsed in place in its
    // slot rather than built apart and moved in.
    auto& members = *out.template get_ptr<typename J::object_t*>();
    SkipSpace();
    if (More() && Peek() == '}') {
      ++at_;
      return true;
    }
    for (bool ok = true;;) {
      std::string key;
      // This also refuses a trailing comma: in `{"a":1,}` the byte after the comma is no quote.
      if (!More() || Peek() != '"' || !String(key)) return false;
      SkipSpace();
      if (!More() || Peek() != ':') return false;
      ++at_;
      SkipSpace();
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

  bool String(std::string& out) {
    ++at_;  // the opening quote
    for (;;) {
      size_t run = at_;
      at_ = PlainRunEnd(text_, at_);
      out.append(text_.data() + run, at_ - run);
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
        // Negative means malformed. Nothing is replaced by U+FFFD here, unlike in the writer: the
        // whole read fails.
        int n = Utf8Sequence(text_, at_);
        if (n < 0) return false;
        out.append(text_.data() + at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
      }
    }
  }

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

  bool Escape(std::string& out) {
    ++at_;  // the backslash
    if (!More()) return false;
    char c = text_[at_++];
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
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
    AppendUtf8(out, static_cast<uint32_t>(cp));
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; integers become the
  // library's signed or unsigned kind as it would choose.
  bool Number(J& out) {
    size_t start = at_;
    bool negative = Peek() == '-';
    if (negative) ++at_;
    if (!More() || !IsDigit(Peek())) return false;
    // A leading zero ends the integer part: in `01` the 1 is left unread, and the caller fails on
    // it.
    if (Peek() == '0') {
      ++at_;
    } else {
      while (More() && IsDigit(Peek())) ++at_;
    }
    // Cleared by a fraction or an exponent even when the value is whole: 5 is stored as unsigned,
    // -5 as signed, 5.0 and 5e0 as double.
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
      int64_t v;
      if (std::from_chars(first, last, v).ec != std::errc()) return false;
      out = v;
    } else if (integer) {
      uint64_t v;
      if (std::from_chars(first, last, v).ec != std::errc()) return false;
      out = v;
    } else {
      double v;
      if (std::from_chars(first, last, v).ec != std::errc() || !std::isfinite(v)) return false;
      out = v;
    }
    return true;
  }

  bool Digits() {
    size_t start = at_;
    while (More() && IsDigit(Peek())) ++at_;
    // False when there was no digit at all, which refuses `1.` and `1e+`.
    return at_ > start;
  }

  std::string_view text_;
  size_t at_ = 0;
  // Objects and arrays open at this point; 256 may be open at once, and the next one inside them
  // is refused.
  size_t depth_ = 0;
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

}  // namespace tarnwick
