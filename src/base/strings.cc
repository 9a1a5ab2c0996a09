/*
 * Trims, splits, joins and re-cases text byte by byte, and measures or cuts UTF-8 text for display
 * and size limits. Nothing here keeps state between calls. TrimSpace and Utf8Prefix return views
 * into the caller's text, which must outlive them; the other string functions return copies.
 * Validation and width decode characters with utf8proc, while the cutting functions only look for
 * continuation bytes (10xxxxxx).
 */
#include "base/strings.h"

#include <utf8proc.h>

namespace tarnwick {

namespace {
// A fixed ASCII list, so the result does not depend on the locale and bytes above 0x7F are never
// taken for space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass unchanged and the
    // length stays the same.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator would match at every position without moving start forward, so the loop
  // below would not end.
  if (sep.empty()) {
    parts.emplace_back(s);
    return parts;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    parts.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  // The rest after the last separator is added even when empty: "a,b," split at "," gives "a", "b"
  // and "".
  parts.emplace_back(s.substr(start));
  return parts;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    // Trailing white space leaves i equal to start, and no empty field is added.
    if (i > start) fields.emplace_back(s.substr(start, i - start));
  }
  return fields;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(from, start);
    if (at == std::string_view::npos) break;
    out.append(s.substr(start, at - start));
    out.append(to);
    // The search goes on in the source after the match, so inserted text is not searched again:
    // "aaa" with "aa" replaced by "a" gives "aa".
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

bool IsValidUtf8(std::string_view s) {
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

size_t DisplayWidth(std::string_view s) {
  size_t width = 0;
  size_t i = 0;
  while (i < s.size()) {
    // ANSI CSI sequence: ESC '[' parameters final-byte.
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      // Steps over the final byte. In an unfinished sequence i ends one past the size, which the
      // outer loop's test still handles.
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {  // an invalid byte shows as one replacement character
      ++width;
      ++i;
      continue;
    }
    width += static_cast<size_t>(utf8proc_charwidth(cp));
    i += static_cast<size_t>(n);
  }
  return width;
}

std::string_view Utf8Prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[end] is the first byte left out. With "aé" (three bytes) and a limit of 2 it is a
  // continuation byte, so end drops to 1 and "a" remains.
  size_t end = max_bytes;
  // A character is at most four bytes: step back over up to three continuations.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) --end;
  return text.substr(0, end);
}

std::string Excerpt(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // The dots come on top of max_bytes, so the result can be three bytes longer than the limit.
  return std::string(Utf8Prefix(text, max_bytes)) + "...";
}

std::vector<std::string> SplitPlainText(std::string_view text, size_t max_bytes) {
  std::vector<std::string> chunks;
  // Each round must remove at least one byte from text, or the loop would not end.
  if (max_bytes == 0) max_bytes = 1;
  while (!text.empty()) {
    if (text.size() <= max_bytes) {
      chunks.emplace_back(text);
      break;
    }
    std::string_view window = text.substr(0, max_bytes);
    size_t end = 0;
    // A break at position 0 is ignored, as the chunk would hold only line breaks. With "ab\n\ncd"
    // and a limit of 5, p is 2 and end is 4, giving "ab\n\n" and then "cd".
    if (size_t p = window.rfind("\n\n"); p != std::string_view::npos && p > 0 && p + 2 <= max_bytes) {
      end = p + 2;
    } else if (size_t q = window.rfind('\n'); q != std::string_view::npos && q > 0) {
      end = q + 1;
    } else {
      // Step back over continuation bytes so no character is cut in two.
      auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
      end = max_bytes;
      // Reading text[end] is in range because text is longer than max_bytes here.
      for (int i = 0; i < 3 && end > 0 && continuation(end); ++i) --end;
      if (end == 0) {
        // One character wider than the limit: take it whole.
        end = 1;
        while (end < 4 && end < text.size() && continuation(end)) ++end;
      } else if (continuation(end)) {
        end = max_bytes;  // not UTF-8 here: no boundary to find
      }
    }
    chunks.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return chunks;
}

}  // namespace tarnwick
