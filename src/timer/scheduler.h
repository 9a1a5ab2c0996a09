// The schedule of an agent's timers: one thread waits for the next due
// timer (no polling) and hands each due timer to a handler, which must
// return at once. The clock is injectable so tests need not wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <vector>

#include "timer/cron.h"
#include "timer/store.h"

namespace tarnwick::timer {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() = 0;
  // Waits until `until` by this clock or until cv is notified.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SysTime until) = 0;
};

// The system clock; a wait follows changes of the wall clock.
Clock& SystemClock();

class Scheduler {
 public:
  using Handler = std::function<void(const Timer&)>;
  Scheduler(Handler handler, Clock& clock, const date::time_zone* zone);
  ~Scheduler();  // Stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Replaces the schedule by the enabled timers of the list. Timers that
  // cannot be scheduled are logged and left out.
  void Schedule(const std::vector<Timer>& timers);
  // Ends the thread; nothing fires afterwards.
  void Stop();
  // Makes the thread look at the clock again (after a test moves it).
  void Poke();

  size_t scheduled();
  // The next due time, if anything is scheduled.
  std::optional<SysTime> next_due();

 private:
  struct Entry {
    Timer timer;
    std::optional<CronSchedule> cron;
  };
  struct Due {
    SysTime at;
    size_t entry;
    bool operator>(const Due& o) const { return at > o.at; }
  };
  void Loop();

  Handler handler_;
  Clock& clock_;
  const date::time_zone* zone_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> queue_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::timer
