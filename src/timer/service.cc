/*
 * Checks timers and runs them when they fall due. Start connects the scheduler to Fire and loads
 * the file; Fire runs on the scheduler's thread and leaves the delivery to a detached one, so it
 * returns at once. running_ holds the ids of current runs, and runs_ counts them for Shutdown to
 * wait on.
 */
#include "timer/service.h"

#include <date/tz.h>

#include "base/format.h"
#include "logger/logger.h"

namespace tarnwick::timer {

// A disabled timer may hold a past time, but its value must still parse. With now at 12:00:00.7,
// floored to 12:00:00, an enabled one-off timer at 12:00:00 has passed and one at 12:00:01 is
// accepted, as in Scheduler::Schedule.
Status ValidateTimer(const Timer& t, SysTime now, const date::time_zone* zone) {
  if (t.status != "enabled" && t.status != "disabled") {
    return Error("invalid timerStatus " + Quote(t.status) + ": must be enabled or disabled");
  }
  bool enabled = t.status == "enabled";
  SysSeconds floor_now = std::chrono::floor<std::chrono::seconds>(now);
  if (t.type == "once") {
    SysSeconds at = TRY(ParseLocalTime(t.value, zone));
    if (enabled && at <= floor_now) {
      return Error("timer time " + Quote(t.value) + " has passed (now " + FormatLocalTime(floor_now, zone) +
                   " in time zone " + zone->name() + ")");
    }
    return Ok();
  }
  if (t.type == "crontab") {
    CronSchedule cron = TRY(CronSchedule::Parse(t.value));
    if (enabled && !cron.Next(floor_now, zone)) {
      return Error("cron expression " + Quote(t.value) + " never fires");
    }
    return Ok();
  }
  return Error("invalid timerType " + Quote(t.type) + ": must be once or crontab");
}

TimerService::TimerService(Options options) : options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &SystemClock();
  if (options_.zone == nullptr) options_.zone = LocalZone();
}

std::shared_ptr<TimerService> TimerService::Start(Options options) {
  std::shared_ptr<TimerService> s(new TimerService(std::move(options)));
  // The service owns the scheduler and with it the handler, so a shared_ptr captured there would
  // keep the service alive for ever.
  std::weak_ptr<TimerService> weak = s;
  s->scheduler_ = std::make_unique<Scheduler>(
      [weak](const Timer& t) {
        if (auto service = weak.lock()) service->Fire(t);
      },
      *s->options_.clock, s->options_.zone);
  s->Reload();
  return s;
}

TimerService::~TimerService() { Shutdown(); }

void TimerService::Reload() {
  // Held from load to Schedule, so that a slower reload cannot put an older list over a newer one.
  std::lock_guard lock(reload_mu_);
  Result<TimerList> list = LoadTimers(options_.file);
  if (!list.ok()) {
    logger::Error("Timer load error: {}", list.error().ToString());
    return;
  }
  scheduler_->Schedule(list->timers);
}

void TimerService::Shutdown() {
  // Comes first, so that the schedule starts no new run while the old ones are cancelled and
  // waited for.
  if (scheduler_) scheduler_->Stop();
  runs_ctx_.Cancel();
  if (!runs_.WaitFor(std::chrono::seconds(5))) logger::Warning("Timer runs did not end within 5 s of shutdown");
}

void TimerService::Fire(const Timer& timer) {
  {
    std::lock_guard lock(runs_mu_);
    if (!running_.insert(timer.id).second) {
      logger::Warning("Timer {} is due while its previous run goes on; this firing is skipped", timer.id);
      return;
    }
  }
  // Counted before the thread exists, so that Shutdown cannot miss a run that has yet to begin.
  runs_.Add();
  std::thread([self = shared_from_this(), timer] {
    if (timer.type == "once") {
      // Done with: listed as disabled from now on, not as pending for ever.
      Result<TimerList> saved = UpdateTimers(self->options_.file, [&](TimerList& list) {
        for (Timer& t : list.timers) {
          if (t.id == timer.id) t.status = "disabled";
        }
        return Ok();
      });
      if (!saved.ok()) logger::Error("Timer {}: cannot mark it done: {}", timer.id, saved.error().ToString());
    }
    if (logger::VerboseMode) logger::Info("Timer event: {}", EncodeJson(timer.ToJson()));
    Context ctx = Context::WithTimeout(self->runs_ctx_, kRunTimeout);
    // An exception leaving the thread would end the process. Once it is caught, the id is still
    // erased below and the timer can run again.
    try {
      self->options_.deliver(ctx, timer);
    } catch (const std::exception& e) {
      logger::Error("Timer panic: {}", e.what());
    }
    {
      std::lock_guard lock(self->runs_mu_);
      self->running_.erase(timer.id);
    }
    self->runs_.Done();
  }).detach();
}

}  // namespace tarnwick::timer
