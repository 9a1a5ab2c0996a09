/*
 * Keeps timers in a queue ordered by due time and lets one thread sleep until the earliest is due.
 * Schedule builds entries and queue without the lock and then replaces both under it. Loop takes
 * the top, puts a cron timer back with its next time and calls the handler unlocked. Schedule,
 * Stop and Poke notify the condition variable, so that the thread looks at the queue and the clock
 * again.
 */
#include "timer/scheduler.h"

#include <date/tz.h>

#include "logger/logger.h"

namespace tarnwick::timer {

namespace {

class RealClock : public Clock {
 public:
  SysTime Now() override { return std::chrono::system_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SysTime until) override {
    cv.wait_until(lock, until);
  }
};

SysSeconds Floor(SysTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

}  // namespace

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

// The clock is held by reference and must outlive the scheduler.
Scheduler::Scheduler(Handler handler, Clock& clock, const date::time_zone* zone)
    : handler_(std::move(handler)), clock_(clock), zone_(zone != nullptr ? zone : LocalZone()) {
  thread_ = std::thread([this] { Loop(); });
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Loop holds the lock from reading the clock until it waits, so taking it here keeps the
// notification from falling between the two and being lost.
void Scheduler::Poke() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

size_t Scheduler::scheduled() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<SysTime> Scheduler::next_due() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  return queue_.top().at;
}

void Scheduler::Schedule(const std::vector<Timer>& timers) {
  SysSeconds now = Floor(clock_.Now());
  std::vector<Entry> entries;
  std::vector<Due> due;
  for (const Timer& t : timers) {
    if (t.status != "enabled") continue;
    if (t.type == "once") {
      Result<SysSeconds> at = ParseLocalTime(t.value, zone_);
      if (!at.ok()) {
        logger::Error("Timer {} parse time error: {}", t.id, at.error().ToString());
        continue;
      }
      if (*at <= now) continue;  // its time has passed
      // The index is the place the entry takes in the next line. Loop finds the timer by it, so
      // entries and queue must be replaced together.
      due.push_back(Due{*at, entries.size()});
      entries.push_back(Entry{t, std::nullopt});
      logger::Success("Timer {} (once) scheduled at {}", t.id, t.value);
    } else if (t.type == "crontab") {
      Result<CronSchedule> cron = CronSchedule::Parse(t.value);
      if (!cron.ok()) {
        logger::Error("Timer {} crontab error: {}", t.id, cron.error().ToString());
        continue;
      }
      std::optional<SysSeconds> next = cron->Next(now, zone_);
      if (!next) continue;
      due.push_back(Due{*next, entries.size()});
      entries.push_back(Entry{t, std::move(cron).value()});
      logger::Success("Timer {} (crontab) scheduled with cron: {}", t.id, t.value);
    }
  }
  {
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
    queue_ = decltype(queue_)(std::greater<>(), std::move(due));
  }
  cv_.notify_all();
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    Due next = queue_.top();
    SysTime now = clock_.Now();
    if (now < next.at) {
      clock_.WaitUntil(cv_, lock, next.at);
      continue;
    }
    queue_.pop();
    Entry& entry = entries_[next.entry];
    // A copy, since Schedule may replace entries_ while the handler runs unlocked.
    Timer timer = entry.timer;
    if (entry.cron) {
      // From the later of the due time and now: firings missed while the
      // machine slept are not made up one by one.
      if (std::optional<SysSeconds> after = entry.cron->Next(std::max(Floor(next.at), Floor(now)), zone_)) {
        // A minutely timer due at 12:00:00 but seen at 12:07:30 fires once and is queued for
        // 12:08:00.
        queue_.push(Due{*after, next.entry});
      }
    }
    lock.unlock();
    handler_(timer);
    lock.lock();
  }
}

}  // namespace tarnwick::timer
