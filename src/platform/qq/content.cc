/*
 * Replaces emoticon tags in message text with something a reader can understand.
 * NormalizeInboundContent finds each tag and passes it to Replacement, which parses the attributes
 * and picks the best text they offer. Text between tags is copied as it is, and only the finished
 * result is trimmed.
 */
#include "platform/qq/content.h"

#include <cctype>
#include <map>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"

namespace tarnwick::platform::qq {

namespace {

constexpr std::string_view kTagStart = "<faceType=";

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Space is trimmed before the quotes, so blanks inside the quotes remain.
std::string_view TrimQuotes(std::string_view v) {
  v = TrimSpace(v);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v;
}

// name=value pairs of a tag; a value is a double-quoted string or a run of
// characters other than "," and ">". A later name wins.
std::map<std::string, std::string> Attributes(std::string_view tag) {
  std::map<std::string, std::string> attrs;
  size_t i = 0;
  while (i < tag.size()) {
    // A name may begin only where the previous character is not part of a name, so "1ext=" does
    // not yield "ext".
    if (!IsNameStart(tag[i]) || (i > 0 && IsNameChar(tag[i - 1]))) {
      ++i;
      continue;
    }
    size_t name_end = i;
    while (name_end < tag.size() && IsNameChar(tag[name_end])) ++name_end;
    if (name_end >= tag.size() || tag[name_end] != '=') {
      i = name_end;
      continue;
    }
    size_t value_start = name_end + 1, value_end = value_start;
    // A quoted value may contain commas. Without a closing quote it is read as an unquoted run,
    // and TrimQuotes drops the stray quote.
    if (value_start < tag.size() && tag[value_start] == '"' &&
        tag.find('"', value_start + 1) != std::string_view::npos) {
      value_end = tag.find('"', value_start + 1) + 1;
    } else {
      while (value_end < tag.size() && tag[value_end] != ',' && tag[value_end] != '>') ++value_end;
    }
    // "faceId=," adds no entry, but a quoted empty value is stored as an empty string, hence the
    // empty() checks in Replacement.
    if (value_end > value_start) {
      attrs[std::string(tag.substr(i, name_end - i))] =
          std::string(TrimQuotes(tag.substr(value_start, value_end - value_start)));
    }
    i = value_end > i ? value_end : i + 1;
  }
  return attrs;
}

// Each failed step, be it bad Base64, bad JSON or blank text, falls through to the next choice, so
// some text always comes back.
std::string Replacement(std::string_view tag) {
  std::map<std::string, std::string> attrs = Attributes(tag);
  if (auto ext = attrs.find("ext"); ext != attrs.end() && !ext->second.empty()) {
    // Either Base64 alphabet, padded or not.
    if (Result<std::string> bytes = Base64Decode(ext->second); bytes.ok()) {
      if (Result<Json> doc = ParseJson(*bytes); doc.ok() && doc->is_object()) {
        std::string text(TrimSpace(StringField(*doc, "text")));
        if (!text.empty()) return text;
      }
    }
  }
  if (auto face = attrs.find("faceId"); face != attrs.end() && !face->second.empty()) {
    return "[\u8868\u60c5:" + face->second + "]";
  }
  return "[\u8868\u60c5]";
}

}  // namespace

std::string NormalizeInboundContent(std::string_view content) {
  if (content.find(kTagStart) == std::string_view::npos) return std::string(content);
  std::string out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t start = content.find(kTagStart, pos);
    if (start == std::string_view::npos) break;
    size_t end = content.find('>', start + kTagStart.size());
    // "<faceType=" needs at least one character before the ">".
    if (end == std::string_view::npos) break;
    // "<faceType=>" is copied unchanged, and the search goes on behind it.
    if (end == start + kTagStart.size()) {
      out += content.substr(pos, end + 1 - pos);
      pos = end + 1;
      continue;
    }
    out += content.substr(pos, start - pos);
    out += Replacement(content.substr(start, end + 1 - start));
    pos = end + 1;
  }
  // Adds what follows the last tag, including a tag that was never closed.
  out += content.substr(pos);
  return std::string(TrimSpace(out));
}

}  // namespace tarnwick::platform::qq
