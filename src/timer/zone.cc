/*
 * Finds time zones and converts between wall-clock text and instants. LocalZone keeps its last
 * result under a lock, together with the TZ value it was found for. ParseLocalTime checks the
 * form, then the calendar, then whether the zone has that time at all, and each stage has its own
 * error.
 */
#include "timer/zone.h"

#include <date/tz.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace tarnwick::timer {

namespace {

// Digits only, exactly n of them.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<const date::time_zone*> FindZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception& e) {
    return Error(std::string("unknown time zone ") + std::string(name) + ": " + e.what());
  }
}

namespace {
const date::time_zone* FindLocalZone(const char* tz) {
  if (tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    // A name the database does not know is passed over without an error, and the system's zone is
    // tried next.
    if (Result<const date::time_zone*> z = FindZone(name); z.ok()) return *z;
  }
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return date::locate_zone("UTC");
  }
}
}  // namespace

// Found again only when TZ changes: finding the system's zone reads the
// zone database's links, which cost more than the rest of a time query.
const date::time_zone* LocalZone() {
  static std::mutex mu;
  static std::string found_for;
  static const date::time_zone* found = nullptr;
  const char* tz = std::getenv("TZ");
  std::string key = tz != nullptr ? tz : "";
  std::lock_guard lock(mu);
  // An unset and an empty TZ share one key, as FindLocalZone treats them alike.
  if (found == nullptr || key != found_for) {
    found = FindLocalZone(tz);
    found_for = std::move(key);
  }
  return found;
}

Result<SysSeconds> ParseLocalTime(std::string_view s, const date::time_zone* zone) {
  int y, mo, d, h, mi, se;
  // The length test comes first, so that the fixed positions can be read. Digits takes no signs or
  // blanks: an hour of " 9" is refused, "09" passes.
  bool shape = s.size() == 19 && Digits(s, 0, 4, y) && s[4] == '-' && Digits(s, 5, 2, mo) && s[7] == '-' &&
               Digits(s, 8, 2, d) && s[10] == ' ' && Digits(s, 11, 2, h) && s[13] == ':' && Digits(s, 14, 2, mi) &&
               s[16] == ':' && Digits(s, 17, 2, se);
  if (!shape) return Error("invalid time \"" + std::string(s) + "\": use YYYY-MM-DD HH:MM:SS");
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)}, date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return Error("invalid time \"" + std::string(s) + "\": no such date or time");
  date::local_seconds local = date::local_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{se};
  // Where the clocks go back from 03:00 to 02:00 and the offset from +2 h to +1 h, 02:30:00 occurs
  // twice. The first offset is +2 h, which gives 00:30:00 UTC.
  date::local_info info = zone->get_info(local);
  if (info.result == date::local_info::nonexistent) {
    return Error("time \"" + std::string(s) + "\" does not exist in time zone " + zone->name() +
                 " (the clocks skip it for daylight saving time)");
  }
  // Unique, or the first of two occurrences.
  return SysSeconds{local.time_since_epoch() - info.first.offset};
}

// Both passes of a repeated hour give the same text, which ParseLocalTime reads as the first.
std::string FormatLocalTime(SysSeconds t, const date::time_zone* zone) {
  return date::format("%F %T", date::make_zoned(zone, t).get_local_time());
}

}  // namespace tarnwick::timer
