// The timers of one agent: the timer file, its schedule and the runs of
// fired timers. A fired timer runs on a thread of its own under its own
// deadline, which no rescheduling can cancel; a timer does not start again
// while its previous run goes on, and a one-off timer is disabled in the
// file as it fires.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/wait_group.h"
#include "timer/scheduler.h"

namespace tarnwick::timer {

// Hands a fired timer's message to the agent (a terminal or the inbox).
using Deliver = std::function<void(const Context& ctx, const Timer& timer)>;

// What a timer may hold: a known type, a value of that type's form, a known
// status; an enabled timer must fire at least once more. The message says
// what is wrong.
Status ValidateTimer(const Timer& timer, SysTime now, const date::time_zone* zone);

class TimerService : public std::enable_shared_from_this<TimerService> {
 public:
  static constexpr std::chrono::seconds kRunTimeout{600};

  struct Options {
    std::string file;
    Deliver deliver;
    Clock* clock = nullptr;                  // the system clock when null
    const date::time_zone* zone = nullptr;   // the local zone when null
  };
  // Schedules the stored timers at once.
  static std::shared_ptr<TimerService> Start(Options options);
  ~TimerService();

  const std::string& file() const { return options_.file; }
  Clock& clock() { return *options_.clock; }
  const date::time_zone* zone() const { return options_.zone; }
  Scheduler& scheduler() { return *scheduler_; }

  // Rebuilds the schedule from the file; a file that cannot be read is
  // logged and the schedule kept.
  void Reload();
  // Stops the schedule, cancels the runs and waits for them (up to 5 s).
  void Shutdown();

 private:
  explicit TimerService(Options options);
  void Fire(const Timer& timer);

  Options options_;
  std::unique_ptr<Scheduler> scheduler_;
  std::mutex reload_mu_;  // reloads run one after the other
  Context runs_ctx_ = Context::WithCancel(Context::Background());  // cancelled at shutdown only
  std::mutex runs_mu_;
  std::set<std::string> running_;
  WaitGroup runs_;
};

}  // namespace tarnwick::timer
