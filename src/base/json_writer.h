// A streaming JSON writer for the hot paths (model requests, chat records):
// values go straight into a string without building a document. It is also
// how EncodeJson and EncodeJsonIndent lay a document out, so the two agree
// byte for byte; invalid UTF-8 in strings becomes U+FFFD, one for each
// malformed sequence.
//
//   JsonWriter w;
//   w.BeginObject().Key("role").String("user").EndObject();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tarnwick {

class JsonWriter {
 public:
  // indent < 0: compact; otherwise spaces per level, as EncodeJsonIndent.
  // Room for a small document from the start (or for `room` bytes), so
  // that one does not regrow.
  explicit JsonWriter(int indent = -1, size_t room = 256) : indent_(indent) { out_.reserve(room); }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Shortest decimal form that reads back as the same float ("0.7").
  JsonWriter& Float(float value);
  // A value already encoded compactly; only for compact writers.
  JsonWriter& RawValue(std::string_view json);
  // A document value, laid out at the current depth.
  JsonWriter& Value(const Json& value);
  JsonWriter& Value(const OrderedJson& value);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

  // Appends s as a quoted JSON string.
  static void AppendQuoted(std::string& out, std::string_view s);

 private:
  void BeforeValue();
  void NewLine();
  void Begin(char open);
  void End(char close);
  template <class J>
  void Document(const J& value);

  std::string out_;
  int indent_;
  // A byte for each open container, the innermost last: 1 while it is
  // still empty. A string holds fifteen levels without allocating.
  std::string open_;
  bool after_key_ = false;
};

}  // namespace tarnwick
