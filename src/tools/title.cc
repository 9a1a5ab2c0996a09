/*
 * Turns an identifier-like name into a title by splitting it into words and upper-casing the first
 * code point of each. The rest of a word stays as it is, so "my-API" becomes "My API".
 */
#include "tools/title.h"

#include <utf8proc.h>

#include "base/strings.h"

namespace tarnwick::tools {

std::string NormalizeToTitle(std::string_view s) {
  std::string spaced(s);
  for (char& c : spaced) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::vector<std::string> words = Fields(spaced);
  for (std::string& word : words) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(word.data()), static_cast<utf8proc_ssize_t>(word.size()), &cp);
    // A word that does not begin with valid UTF-8 is left unchanged.
    if (n <= 0) continue;
    utf8proc_uint8_t upper[4];
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_toupper(cp), upper);
    // The upper-case form can differ in byte length, so n bytes are replaced by len bytes.
    word.replace(0, static_cast<size_t>(n), reinterpret_cast<const char*>(upper), static_cast<size_t>(len));
  }
  return Join(words, " ");
}

}  // namespace tarnwick::tools
