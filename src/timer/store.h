// The timer file of an agent: <data dir>/timers/<agent>-timer.json holding
// {"timers": [...]}. One process-wide lock serialises every load and save,
// and a change holds it from its load to its save, so concurrent changes
// never lose each other. The file is replaced atomically.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tarnwick::timer {

struct Timer {
  std::string id;      // "timerId": time-ordered, 27 characters
  std::string type;    // "timerType": "once" or "crontab"
  std::string value;   // "timerValue": "YYYY-MM-DD HH:MM:SS" (local) or a cron expression
  std::string status;  // "timerStatus": "enabled" or "disabled"
  std::string message;
  std::string terminal_type;  // where it was created; "" outside a terminal
  std::string session_key;
  bool receipt_disabled = false;

  OrderedJson ToJson() const;  // empty routing keys and a false flag left out
  static Result<Timer> FromJson(const Json& j);
};

struct TimerList {
  std::vector<Timer> timers;
  bool never_written = true;  // the file has never held a list: encoded as null
  OrderedJson TimersJson() const;
};

// The file of an agent under base_data_dir ("timer.json" without a name).
std::string TimerFilePath(const std::string& base_data_dir, const std::string& agent_name);

// A missing file is an empty list.
Result<TimerList> LoadTimers(const std::string& path);
Status SaveTimers(const std::string& path, const TimerList& list);
// Loads, lets change edit the list and saves when it succeeds, all under the
// lock; the list as saved.
Result<TimerList> UpdateTimers(const std::string& path, const std::function<Status(TimerList&)>& change);

// Appends an enabled timer with a fresh id.
Timer& AddTimer(TimerList& list, std::string type, std::string value, std::string message, std::string terminal_type,
                std::string session_key, bool receipt_disabled);

}  // namespace tarnwick::timer
