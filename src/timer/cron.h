// Cron schedules: five fields (minute, hour, day of month, month, day of
// week) or six with a leading seconds field; "*", "?", lists, ranges, steps
// and month and weekday names. Evaluated in a time zone: a local time the
// zone skips fires at the moment the clocks jump, and a repeated local hour
// fires once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "timer/zone.h"

namespace tarnwick::timer {

class CronSchedule {
 public:
  // The error says which field is wrong and why.
  static Result<CronSchedule> Parse(std::string_view expression);

  // The first firing time strictly after `after`; none within five years.
  std::optional<SysSeconds> Next(SysSeconds after, const date::time_zone* zone) const;

 private:
  uint64_t seconds_ = 0, minutes_ = 0, hours_ = 0, days_ = 0, months_ = 0, weekdays_ = 0;
  bool any_day_ = false, any_weekday_ = false;  // the field was "*" or "?"
};

}  // namespace tarnwick::timer
