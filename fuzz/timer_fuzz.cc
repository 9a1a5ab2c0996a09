// Timer values from the model and timer files from disk: a cron expression
// that parses gives firing times that only move forward, a local time that
// parses is a real instant, and a timer record decodes or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "timer/cron.h"
#include "timer/store.h"
#include "timer/zone.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const date::time_zone* zones[] = {timer::FindZone("UTC").value(), timer::FindZone("Europe/Berlin").value(),
                                           timer::FindZone("America/St_Johns").value()};
  const date::time_zone* zone = zones[size % 3];
  timer::SysSeconds start{std::chrono::seconds{1790000000 + static_cast<int64_t>(size) * 7919}};

  if (Result<timer::CronSchedule> cron = timer::CronSchedule::Parse(input); cron.ok()) {
    timer::SysSeconds t = start;
    for (int i = 0; i < 3; ++i) {
      std::optional<timer::SysSeconds> next = cron->Next(t, zone);
      if (!next) break;
      if (*next <= t) std::abort();
      t = *next;
    }
  }
  if (Result<timer::SysSeconds> at = timer::ParseLocalTime(input, zone); at.ok()) {
    if (timer::FormatLocalTime(*at, zone).size() != 19) std::abort();
  }
  if (Result<Json> j = ParseJson(input); j.ok()) (void)timer::Timer::FromJson(*j);
  return 0;
}
