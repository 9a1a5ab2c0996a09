/*
 * Turns strings, durations and times into text, and reads durations back. Quote walks its input
 * one code point at a time and falls back to single bytes where the UTF-8 is invalid.
 * FormatDuration builds its text from the last character to the first, because division yields the
 * lowest digit first, and reverses it once at the end.
 */
#include "base/format.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include <fmt/core.h>

namespace tarnwick {

namespace {

// Printable as is: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintable(utf8proc_int32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Appends the decimal digits of v's fraction (prec digits) without trailing
// zeros, in reverse; returns v divided by 10^prec.
uint64_t AppendFractionReversed(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    // Stays false through the zeros at the right end, which drops them. For 1500000000 with prec
    // 9, eight zeros are skipped, "5." is appended and 1 is returned.
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

// Tests after the first digit, so that 0 still gives "0", as the minutes and seconds of "2h0m0s"
// need.
void AppendIntReversed(std::string& rev, uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                          static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Skips one byte only, so decoding picks up again at the next byte and a valid character after
    // a bad one survives.
    if (n <= 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (IsPrintable(cp)) {
      out.append(s.substr(i, static_cast<size_t>(n)));
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool negative = ns < 0;
  // Negated as unsigned, since the lowest int64_t has no positive counterpart.
  uint64_t u = negative ? static_cast<uint64_t>(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string rev;  // built from the end
  if (u < 1'000'000'000) {
    int prec = 0;
    // Returns before a unit is chosen; zero would otherwise read "0ns".
    if (u == 0) return "0s";
    if (u < 1'000) {
      rev = "sn";
    } else if (u < 1'000'000) {
      prec = 3;
      rev = "s\xb5\xc2";  // "µs" reversed byte by byte
    } else {
      prec = 6;
      rev = "sm";
    }
    // Below one second the unit decides how many digits are fraction: 1200 ns has prec 3, giving
    // 1.2 µs.
    u = AppendFractionReversed(rev, u, prec);
    AppendIntReversed(rev, u);
  } else {
    rev = "s";
    u = AppendFractionReversed(rev, u, 9);
    // From here u counts whole seconds, then minutes, then hours. 90 s leaves 30 and carries 1,
    // giving "1m30s"; hours are not split into days.
    AppendIntReversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendIntReversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendIntReversed(rev, u);
      }
    }
  }
  if (negative) rev.push_back('-');
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::string FormatRFC3339(std::time_t t) {
  char room[48];
  return std::string(FormatRFC3339(t, room));
}

// The result points into stamp and is good only as long as the caller's array. The longest year
// takes 11 characters and the rest 21, which fits in 48.
std::string_view FormatRFC3339(std::time_t t, char (&stamp)[48]) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // strftime's "%Y-%m-%dT%H:%M:%S" (the year unpadded) and the offset,
  // written directly: every file's info carries a stamp.
  char* p = std::to_chars(stamp, stamp + 20, tm.tm_year + 1900L).ptr;
  // Writes exactly two digits, so v must lie between 0 and 99.
  auto two = [&p](char before, long v) {
    *p++ = before;
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  two('-', tm.tm_mon + 1);
  two('-', tm.tm_mday);
  two('T', tm.tm_hour);
  two(':', tm.tm_min);
  two(':', tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    *p++ = 'Z';
  } else {
    // The sign is taken off before dividing, so both parts stay positive: -12600 s is 210 minutes
    // and prints as "-03:30".
    long minutes = (offset < 0 ? -offset : offset) / 60;
    two(offset < 0 ? '-' : '+', minutes / 60);
    two(':', minutes % 60);
  }
  return std::string_view(stamp, static_cast<size_t>(p - stamp));
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1}, {"us", 1e3}, {"\u00b5s", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  // One sign covers the whole text: "-1h30m" is minus 90 minutes, while "1h-30m" is refused
  // because no digit follows the "h".
  bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  // Zero alone may go without a unit; "5" ends at the scale check below.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  double total = 0;
  while (!text.empty()) {
    size_t n = 0;
    bool digits = false;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) {
      digits = digits || text[n] != '.';
      ++n;
    }
    if (!digits) return std::nullopt;
    double value = std::strtod(std::string(text.substr(0, n)).c_str(), nullptr);
    text.remove_prefix(n);
    // Two-letter units come first in the table, so "ms" never reads as "m".
    double scale = 0;
    for (const auto& [unit, ns] : kUnits) {
      if (text.starts_with(unit)) {
        scale = ns;
        text.remove_prefix(unit.size());
        break;
      }
    }
    if (scale == 0) return std::nullopt;
    total += value * scale;
  }
  // Checked on the magnitude, before the sign is applied. The limit lies just under the int64_t
  // maximum of about 9.22e18, so the cast below stays in range; it drops any part of a nanosecond.
  if (total > 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(negative ? -total : total));
}

}  // namespace tarnwick
