// Local time for timers: the local time zone and wall-clock times in it.
// Time zones come from the system's zone database.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace date {
class time_zone;
}

namespace tarnwick::timer {

using SysSeconds = std::chrono::sys_seconds;

// The zone named by TZ when that names one, else the system's zone, else UTC.
const date::time_zone* LocalZone();
// An IANA zone by name; the error names what was asked for.
Result<const date::time_zone*> FindZone(std::string_view name);

// "YYYY-MM-DD HH:MM:SS" in zone as an instant. A time that the zone skips
// (clocks put forward) is refused; one it repeats is its first occurrence.
Result<SysSeconds> ParseLocalTime(std::string_view text, const date::time_zone* zone);
// The instant as "YYYY-MM-DD HH:MM:SS" in zone.
std::string FormatLocalTime(SysSeconds t, const date::time_zone* zone);

}  // namespace tarnwick::timer
