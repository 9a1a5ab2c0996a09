/*
 * Turns a cron expression into one bit set per field and finds the next instant that matches them
 * on the wall clock of a zone. Parse splits the text and has ParseField and Value fill the bits;
 * Next only reads them, so a parsed schedule can be asked again and again. The search runs in
 * local time and converts a candidate to an instant once it matches, which is where skipped and
 * repeated hours are settled.
 */
#include "timer/cron.h"

#include <date/tz.h>

#include <array>
#include <charconv>

#include "base/format.h"
#include "base/strings.h"

namespace tarnwick::timer {

namespace {

// Both bounds are inclusive and stay below 64, because ParseField uses a value as a bit position
// in a uint64_t.
struct Field {
  const char* name;
  int min, max;
  const char* const* names;  // names[i] is value min + i; nullptr: numbers only
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

constexpr Field kSecond{"second", 0, 59, nullptr};
constexpr Field kMinute{"minute", 0, 59, nullptr};
constexpr Field kHour{"hour", 0, 23, nullptr};
constexpr Field kDay{"day of month", 1, 31, nullptr};
constexpr Field kMonth{"month", 1, 12, kMonthNames};
constexpr Field kWeekday{"day of week", 0, 7, kDayNames};  // 7 is Sunday too

// Names are compared in lower case and count up from min, so "MAR" is 1 + 2 = 3. Other text must
// be a number to its last character: "5x" is refused.
Result<int> Value(const Field& f, std::string_view text) {
  if (f.names != nullptr) {
    std::string lower = ToLower(text);
    for (int i = 0; f.names[i] != nullptr; ++i) {
      if (lower == f.names[i]) return f.min + i;
    }
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return Error(std::string(f.name) + " field: " + Quote(text) + " is not a number" + (f.names ? " or name" : ""));
  }
  if (v < f.min || v > f.max) {
    return Error(std::string(f.name) + " field: " + std::to_string(v) + " out of range (" + std::to_string(f.min) +
                 "-" + std::to_string(f.max) + ")");
  }
  return v;
}

// The set of values the field names, as bits.
Result<uint64_t> ParseField(const Field& f, std::string_view text, bool* any) {
  if (any != nullptr) *any = text == "*" || text == "?";
  uint64_t bits = 0;
  for (const std::string& part : Split(text, ",")) {
    std::string_view range = part;
    int step = 1;
    if (size_t slash = range.find('/'); slash != std::string_view::npos) {
      std::string_view s = range.substr(slash + 1);
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), step);
      if (s.empty() || ec != std::errc() || end != s.data() + s.size() || step < 1) {
        return Error(std::string(f.name) + " field: invalid step " + Quote(s));
      }
      range = range.substr(0, slash);
    }
    int lo, hi;
    if (range == "*" || range == "?") {
      lo = f.min;
      hi = f.max;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      lo = TRY(Value(f, range.substr(0, dash)));
      hi = TRY(Value(f, range.substr(dash + 1)));
      if (lo > hi) return Error(std::string(f.name) + " field: range " + Quote(range) + " runs backwards");
    } else {
      lo = TRY(Value(f, range));
      hi = part.find('/') != std::string::npos ? f.max : lo;  // "5/10": from 5 to the end
    }
    // In the minute field "5/10" gives lo 5 and hi 59, so 5, 15, 25, 35, 45 and 55; "10-20/5"
    // gives 10, 15 and 20.
    for (int v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  }
  return bits;
}

bool Has(uint64_t bits, unsigned v) { return (bits >> v) & 1; }

}  // namespace

Result<CronSchedule> CronSchedule::Parse(std::string_view expression) {
  std::vector<std::string> fields = Fields(expression);
  auto fail = [&](const Error& e) {
    return Error("invalid cron expression " + Quote(expression) + ": " + e.message());
  };
  if (fields.size() != 5 && fields.size() != 6) {
    return Error("invalid cron expression " + Quote(expression) + ": expected 5 or 6 fields, found " +
                 std::to_string(fields.size()));
  }
  // Without a seconds field the schedule fires at second 0. From here on the positions are the
  // same for both forms.
  if (fields.size() == 5) fields.insert(fields.begin(), "0");
  CronSchedule c;
  std::array<std::pair<const Field*, uint64_t*>, 6> targets = {
      {{&kSecond, &c.seconds_}, {&kMinute, &c.minutes_}, {&kHour, &c.hours_}, {&kDay, &c.days_},
       {&kMonth, &c.months_}, {&kWeekday, &c.weekdays_}}};
  for (size_t i = 0; i < targets.size(); ++i) {
    bool* any = i == 3 ? &c.any_day_ : i == 5 ? &c.any_weekday_ : nullptr;
    Result<uint64_t> bits = ParseField(*targets[i].first, fields[i], any);
    if (!bits.ok()) return fail(bits.error());
    *targets[i].second = *bits;
  }
  // Next asks for weekdays 0 to 6, so a Sunday written as 7, as in "fri-7", must set bit 0 too.
  if (Has(c.weekdays_, 7)) c.weekdays_ |= 1;  // Sunday
  return c;
}

std::optional<SysSeconds> CronSchedule::Next(SysSeconds after, const date::time_zone* zone) const {
  using namespace std::chrono;
  using date::local_days;
  using date::local_seconds;
  local_seconds t = floor<seconds>(zone->to_local(after)) + seconds{1};
  // An expression such as "0 0 30 2 *" matches no date; the year limit ends its search without a
  // result.
  const int last_year = int(date::year_month_day{floor<days>(t)}.year()) + 5;
  // Each step moves to the next candidate of the first field that does not
  // match, at the start of that field's unit, as the fields nest.
  for (int guard = 0; guard < 1000000; ++guard) {
    local_days day = floor<days>(t);
    date::year_month_day ymd{day};
    if (int(ymd.year()) > last_year) return std::nullopt;
    if (!Has(months_, unsigned(ymd.month()))) {
      t = local_days{date::year_month_day{ymd.year() / ymd.month() / 1} + date::months{1}};
      continue;
    }
    unsigned weekday = date::weekday{day}.c_encoding();
    bool dom = Has(days_, unsigned(ymd.day())), dow = Has(weekdays_, weekday);
    // With both day fields restricted, either may match: "0 0 13 * fri" fires on the 13th and on
    // Fridays. If one is unrestricted, both must match, so "0 0 13 * *" fires on the 13th alone.
    bool day_matches = any_day_ || any_weekday_ ? dom && dow : dom || dow;
    if (!day_matches) {
      t = day + days{1};
      continue;
    }
    auto tod = t - day;
    unsigned h = unsigned(duration_cast<hours>(tod).count());
    unsigned m = unsigned(duration_cast<minutes>(tod).count() % 60);
    unsigned s = unsigned(tod.count() % 60);
    if (!Has(hours_, h)) {
      // For hour 23 this is hour 24, midnight of the next day, so month and day are checked
      // afresh.
      t = day + hours{h + 1};
      continue;
    }
    if (!Has(minutes_, m)) {
      t = day + hours{h} + minutes{m + 1};
      continue;
    }
    if (!Has(seconds_, s)) {
      t += seconds{1};
      continue;
    }
    date::local_info info = zone->get_info(t);
    SysSeconds at = info.result == date::local_info::nonexistent
                        ? floor<seconds>(info.first.end)  // the moment the clocks jump past it
                        : SysSeconds{t.time_since_epoch() - info.first.offset};
    // In the second pass of a repeated hour the candidates map to the first pass and so lie before
    // `after`; the search moves on until the local clock has left that hour.
    if (at > after) return at;
    t += seconds{1};
  }
  return std::nullopt;
}

}  // namespace tarnwick::timer
