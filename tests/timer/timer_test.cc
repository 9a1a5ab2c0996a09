/*
 * Covers timers from the bottom up: cron expressions and local times are turned into instants,
 * timers are checked and stored in a JSON file, and a service fires them. Expected instants are
 * written as UTC text, so a zone's offset shows in the numbers. The service runs on a clock that
 * the test moves by hand, and its deliver callback records what fired and can hold a run open. For
 * a firing, the timers are saved first, then the service is started, the clock moved and the
 * scheduler poked.
 */
#include <date/tz.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/file.h"
#include "support/scoped.h"
#include "timer/cron.h"
#include "timer/service.h"
#include "timer/zone.h"

namespace tarnwick::timer {
namespace {

using namespace std::chrono_literals;

// Takes exactly the form shown: position 10 is the "T", which becomes a space, and the "Z" is
// dropped, leaving the "date time" form that ParseLocalTime reads. In UTC that local time is the
// instant itself.
SysSeconds Utc(std::string text) {  // "2026-03-29T01:00:00Z"
  text[10] = ' ';
  text.pop_back();
  return ParseLocalTime(text, FindZone("UTC").value()).value();
}

std::string Iso(SysSeconds t) { return date::format("%FT%TZ", t); }

const date::time_zone* Zone(const char* name) { return FindZone(name).value(); }

// Each expression's next five firings after a start, in a zone: Berlin has
// daylight saving time (2026: clocks forward on 29 March at 02:00, back on
// 25 October at 03:00), Shanghai has none.
TEST(Cron, NextFiveFirings) {
  // Berlin is one hour ahead of UTC in winter and two in summer, so 02:30 there is 01:30Z on 28
  // March and 00:30Z on 30 March; on the 29th the clocks jump at 01:00Z. In the half-hour case
  // 00:00Z and 00:30Z are 02:00 and 02:30 in summer time. The hour from 01:00Z repeats those local
  // times and is passed over, so the next firing is 02:00Z, which is 03:00 in winter time.
  struct Case {
    const char* expr;
    const char* zone;
    const char* start;
    std::vector<std::string> next;
  } cases[] = {
      // 02:30 does not exist on 29 March: it fires when the clocks jump.
      {"30 2 * * *", "Europe/Berlin", "2026-03-27T11:00:00Z",
       {"2026-03-28T01:30:00Z", "2026-03-29T01:00:00Z", "2026-03-30T00:30:00Z", "2026-03-31T00:30:00Z",
        "2026-04-01T00:30:00Z"}},
      // 02:30 comes twice on 25 October: it fires at the first.
      {"30 2 * * *", "Europe/Berlin", "2026-10-23T10:00:00Z",
       {"2026-10-24T00:30:00Z", "2026-10-25T00:30:00Z", "2026-10-26T01:30:00Z", "2026-10-27T01:30:00Z",
        "2026-10-28T01:30:00Z"}},
      // The repeated hour is not run through again.
      {"*/30 * * * *", "Europe/Berlin", "2026-10-24T23:50:00Z",
       {"2026-10-25T00:00:00Z", "2026-10-25T00:30:00Z", "2026-10-25T02:00:00Z", "2026-10-25T02:30:00Z",
        "2026-10-25T03:00:00Z"}},
      {"0 9 * * 1-5", "Asia/Shanghai", "2026-12-15T00:00:00Z",
       {"2026-12-15T01:00:00Z", "2026-12-16T01:00:00Z", "2026-12-17T01:00:00Z", "2026-12-18T01:00:00Z",
        "2026-12-21T01:00:00Z"}},
      {"15 */20 * * * *", "Asia/Shanghai", "2026-12-15T00:00:00Z",
       {"2026-12-15T00:00:15Z", "2026-12-15T00:20:15Z", "2026-12-15T00:40:15Z", "2026-12-15T01:00:15Z",
        "2026-12-15T01:20:15Z"}},
      {"0 12 1,15 jan-MAR ?", "UTC", "2026-12-15T00:00:00Z",
       {"2027-01-01T12:00:00Z", "2027-01-15T12:00:00Z", "2027-02-01T12:00:00Z", "2027-02-15T12:00:00Z",
        "2027-03-01T12:00:00Z"}},
      // Day of month and day of week both given: either matches.
      {"0 0 1 * MON", "UTC", "2026-12-15T00:00:00Z",
       {"2026-12-21T00:00:00Z", "2026-12-28T00:00:00Z", "2027-01-01T00:00:00Z", "2027-01-04T00:00:00Z",
        "2027-01-11T00:00:00Z"}},
      {"0 0 29 2 *", "UTC", "2026-12-15T00:00:00Z",
       {"2028-02-29T00:00:00Z", "2032-02-29T00:00:00Z", "2036-02-29T00:00:00Z", "2040-02-29T00:00:00Z",
        "2044-02-29T00:00:00Z"}},
      {"0 0 * * 7", "UTC", "2026-12-15T00:00:00Z",  // 7 is Sunday too
       {"2026-12-20T00:00:00Z", "2026-12-27T00:00:00Z", "2027-01-03T00:00:00Z", "2027-01-10T00:00:00Z",
        "2027-01-17T00:00:00Z"}},
  };
  for (const Case& c : cases) {
    Result<CronSchedule> cron = CronSchedule::Parse(c.expr);
    ASSERT_TRUE(cron.ok()) << c.expr << ": " << cron.error().ToString();
    std::vector<std::string> got;
    SysSeconds t = Utc(c.start);
    for (int i = 0; i < 5; ++i) {
      // Next looks strictly after the time given. If it could return that time itself, feeding
      // each firing back in would give the same one five times.
      std::optional<SysSeconds> next = cron->Next(t, Zone(c.zone));
      // Running out of firings leaves the list short, which the comparison then reports.
      if (!next) break;
      got.push_back(Iso(*next));
      t = *next;
    }
    EXPECT_EQ(got, c.next) << c.expr << " in " << c.zone;
  }
  // February has no 30th in any year. The expression parses, but Next has to give up and return
  // nothing instead of searching on.
  EXPECT_FALSE(CronSchedule::Parse("0 0 30 2 *")->Next(Utc("2026-01-01T00:00:00Z"), Zone("UTC")));
}

TEST(Cron, BadExpressions) {
  // The message quotes the whole expression, then names the field and the piece that is wrong. Day
  // of week goes up to 7 because Sunday may be written 0 or 7, so 8 is the first bad value.
  // "@daily" counts as a single field.
  struct Case {
    const char* expr;
    const char* error;
  } cases[] = {
      {"* * * *", "invalid cron expression \"* * * *\": expected 5 or 6 fields, found 4"},
      {"0 0 30 7 * * 1-5", "invalid cron expression \"0 0 30 7 * * 1-5\": expected 5 or 6 fields, found 7"},
      {"61 * * * *", "invalid cron expression \"61 * * * *\": minute field: 61 out of range (0-59)"},
      {"* * * * 8", "invalid cron expression \"* * * * 8\": day of week field: 8 out of range (0-7)"},
      {"*/0 * * * *", "invalid cron expression \"*/0 * * * *\": minute field: invalid step \"0\""},
      {"5-1 * * * *", "invalid cron expression \"5-1 * * * *\": minute field: range \"5-1\" runs backwards"},
      {"* * * FOO *", "invalid cron expression \"* * * FOO *\": month field: \"FOO\" is not a number or name"},
      {"@daily", "invalid cron expression \"@daily\": expected 5 or 6 fields, found 1"},
  };
  for (const Case& c : cases) {
    Result<CronSchedule> r = CronSchedule::Parse(c.expr);
    // Success is mapped to an empty text, so an expression accepted by mistake fails the
    // comparison instead of having its missing error read.
    EXPECT_EQ(r.ok() ? "" : r.error().ToString(), c.error);
  }
}

TEST(Zone, LocalTimesAcrossDaylightSaving) {
  const date::time_zone* berlin = Zone("Europe/Berlin");
  // July is summer time, two hours ahead of UTC: 12:00 becomes 10:00Z.
  EXPECT_EQ(Iso(ParseLocalTime("2026-07-01 12:00:00", berlin).value()), "2026-07-01T10:00:00Z");
  // The two candidates are 00:30Z, still in summer time, and 01:30Z, after the change.
  EXPECT_EQ(Iso(ParseLocalTime("2026-10-25 02:30:00", berlin).value()), "2026-10-25T00:30:00Z");  // the first
  // A single time inside the skipped hour is refused, whereas a cron expression naming it fires at
  // the jump.
  EXPECT_EQ(ParseLocalTime("2026-03-29 02:30:00", berlin).error().ToString(),
            "time \"2026-03-29 02:30:00\" does not exist in time zone Europe/Berlin (the clocks skip it for "
            "daylight saving time)");
  // In turn: a day that does not exist, a month of one digit, a "T" as separator, an hour past 23,
  // and nothing at all.
  for (const char* bad : {"2026-02-30 10:00:00", "2026-1-01 10:00:00", "2026-01-01T10:00:00", "2026-01-01 24:00:00", ""}) {
    EXPECT_FALSE(ParseLocalTime(bad, berlin).ok()) << bad;
  }
  EXPECT_FALSE(FindZone("Mars/Olympus").ok());
  testing::ScopedEnv env;
  env.Set("TZ", "Asia/Shanghai");
  EXPECT_EQ(LocalZone()->name(), "Asia/Shanghai");
}

// A clock that moves only when the test says so.
class ManualClock : public Clock {
 public:
  explicit ManualClock(SysTime t) : now_(t) {}
  SysTime Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The deadline is ignored, so the scheduler sleeps until it is notified. Each Advance needs a
  // Poke after it before anything can fire.
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SysTime) override { cv.wait(lock); }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  std::mutex mu_;
  SysTime now_;
};

class ServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<TimerService> Start() {
    return TimerService::Start({.file = file,
                                .deliver =
                                    [this](const Context& ctx, const Timer& t) {
                                      // Deliveries come from the service's threads, so the record
                                      // is written under `mu`. A held run waits on `cv`, which
                                      // frees the mutex and lets the test read `fired` meanwhile.
                                      // The wait wakes every 10 ms because cancelling the context
                                      // does not notify `cv`.
                                      std::unique_lock lock(mu);
                                      fired.push_back(t.id);
                                      cv.notify_all();
                                      while (block && !ctx.Done()) cv.wait_for(lock, 10ms);
                                      // Adds one if the context was cancelled by the time the run
                                      // ended, otherwise nothing.
                                      cancelled_runs += ctx.Done();
                                    },
                                .clock = &clock,
                                .zone = Zone("UTC")});
  }
  // Moves the clock and waits until `count` firings have been handed over.
  bool AdvanceUntilFired(std::shared_ptr<TimerService>& s, std::chrono::seconds d, size_t count) {
    // The clock moves before the poke, so the woken scheduler sees the new time. `count` is the
    // total since the test began, not since this call. The predicate also covers a delivery made
    // before the wait starts; after five seconds without enough of them the result is false.
    clock.Advance(d);
    s->scheduler().Poke();
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return fired.size() >= count; });
  }
  void Release() {
    // `block` is changed under the mutex, so a held run cannot miss it between its check and its
    // wait.
    std::lock_guard lock(mu);
    block = false;
    cv.notify_all();
  }
  std::vector<Timer> Stored() { return LoadTimers(file).value().timers; }

  testing::TempDir dir;
  // Uses `dir`, so it has to be declared after it: members are initialised in the order of
  // declaration.
  std::string file = dir.Path("timers/bot-timer.json");
  ManualClock clock{Utc("2026-12-15T08:00:00Z")};
  // Guards the record of deliveries and the flag that holds them, which the service's threads and
  // the test share.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> fired;
  bool block = false;
  int cancelled_runs = 0;
};

TEST_F(ServiceTest, OneOffTimerFiresOnceAndIsDisabled) {
  TimerList list;
  std::string id = AddTimer(list, "once", "2026-12-15 08:00:10", "stand up", "web", "w-1", false).id;
  AddTimer(list, "once", "2026-12-15 07:00:00", "passed", "", "", false);
  ASSERT_TRUE(SaveTimers(file, list).ok());
  auto s = Start();
  EXPECT_EQ(s->scheduler().scheduled(), 1u);  // the past one is not scheduled
  // Ten seconds bring the clock to exactly 08:00:10. A timer is due at its very second, not after
  // it.
  ASSERT_TRUE(AdvanceUntilFired(s, 10s, 1));
  EXPECT_EQ(fired, std::vector<std::string>{id});
  // The file is updated after the delivery has been recorded, so the new status is polled for up
  // to a second.
  for (int i = 0; i < 100 && Stored()[0].status != "disabled"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Stored()[0].status, "disabled");
  // The timer that had already passed is left out of the schedule, but its stored status is not
  // touched.
  EXPECT_EQ(Stored()[1].status, "enabled");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file can be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  s->Reload();
  EXPECT_EQ(s->scheduler().scheduled(), 0u);
}

// A timer due again while its last run goes on is skipped; rescheduling
// during a run does not cancel it.
TEST_F(ServiceTest, RunsDoNotStackAndSurviveRescheduling) {
  TimerList list;
  AddTimer(list, "crontab", "*/10 * * * * *", "tick", "", "", false);
  ASSERT_TRUE(SaveTimers(file, list).ok());
  // Set before the service starts, when no delivery can be running yet, so no lock is needed.
  block = true;
  auto s = Start();
  ASSERT_TRUE(AdvanceUntilFired(s, 10s, 1));
  // Rebuilds the schedule while the run from 08:00:10 is still held open.
  s->Reload();
  // The clock is now at 08:00:20, when the timer is due again. The short sleep below gives a wrong
  // second delivery time to show up.
  clock.Advance(10s);
  s->scheduler().Poke();
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(fired.size(), 1u);  // the second firing found the first still running
  }
  Release();
  // Lets the released run finish; otherwise the next firing could find it still going and be
  // skipped too.
  std::this_thread::sleep_for(50ms);
  // The second delivery belongs to 08:00:30. The one skipped at 08:00:20 is not made up for.
  ASSERT_TRUE(AdvanceUntilFired(s, 10s, 2));
  s->Shutdown();
  EXPECT_EQ(cancelled_runs, 0);
}

TEST_F(ServiceTest, ShutdownCancelsRunningTimers) {
  TimerList list;
  AddTimer(list, "crontab", "* * * * *", "tick", "", "", false);
  ASSERT_TRUE(SaveTimers(file, list).ok());
  block = true;
  auto s = Start();
  // Five fields mean whole minutes, so the first firing is at 08:01:00.
  ASSERT_TRUE(AdvanceUntilFired(s, 60s, 1));
  s->Shutdown();
  // Read without the lock right after Shutdown, so Shutdown must not return before the cancelled
  // run has ended.
  EXPECT_EQ(cancelled_runs, 1);
}

TEST(TimerValidation, WhatATimerMayHold) {
  const date::time_zone* utc = Zone("UTC");
  SysTime now = Utc("2026-12-15T08:00:00Z");
  // An empty error means the timer is valid. Now is 08:00:00, so 07:59:59 is one second late. A
  // disabled timer may hold a time that has passed or an expression that never fires, since
  // neither will be run; the same values are refused when it is enabled.
  struct Case {
    Timer timer;
    std::string error;
  } cases[] = {
      {{.type = "once", .value = "2026-12-15 09:00:00", .status = "enabled"}, ""},
      {{.type = "once", .value = "2026-12-15 07:00:00", .status = "disabled"}, ""},
      {{.type = "crontab", .value = "0 9 * * *", .status = "enabled"}, ""},
      {{.type = "once", .value = "2026-12-15 07:59:59", .status = "enabled"},
       "timer time \"2026-12-15 07:59:59\" has passed (now 2026-12-15 08:00:00 in time zone UTC)"},
      {{.type = "once", .value = "tomorrow", .status = "enabled"}, "invalid time \"tomorrow\": use YYYY-MM-DD HH:MM:SS"},
      {{.type = "crontab", .value = "0 0 30 2 *", .status = "enabled"}, "cron expression \"0 0 30 2 *\" never fires"},
      {{.type = "crontab", .value = "0 0 30 2 *", .status = "disabled"}, ""},
      {{.type = "weekly", .value = "x", .status = "enabled"}, "invalid timerType \"weekly\": must be once or crontab"},
      {{.type = "once", .value = "2026-12-15 09:00:00", .status = "on"},
       "invalid timerStatus \"on\": must be enabled or disabled"},
  };
  for (const Case& c : cases) {
    Status s = ValidateTimer(c.timer, now, utc);
    EXPECT_EQ(s.ok() ? "" : s.error().ToString(), c.error) << c.timer.value;
  }
}

TEST(TimerStore, FileFormat) {
  testing::TempDir dir;
  std::string file = TimerFilePath(dir.path(), "bot");
  EXPECT_EQ(file, dir.path() + "/timers/bot-timer.json");
  // Without a name the file is plain timer.json, with no leading dash.
  EXPECT_EQ(TimerFilePath(dir.path(), ""), dir.path() + "/timers/timer.json");
  // A file that does not exist is not an error. It loads as a list marked never written, whose
  // JSON is null and not an empty array.
  EXPECT_TRUE(LoadTimers(file)->never_written);
  EXPECT_EQ(LoadTimers(file)->TimersJson().dump(), "null");
  // The callback edits the list in memory, and the result is written back to the file. Nothing in
  // the test makes the timers directory, so saving has to.
  Result<TimerList> saved = UpdateTimers(file, [](TimerList& list) {
    AddTimer(list, "crontab", "0 9 * * *", "m", "", "", true);
    return Ok();
  });
  ASSERT_TRUE(saved.ok());
  std::string text = ReadFile(file).value();
  EXPECT_NE(text.find("{\n  \"timers\": [\n    {\n      \"timerId\": \""), std::string::npos) << text;
  EXPECT_NE(text.find("\"receiptDisabled\": true"), std::string::npos);
  // Empty terminal type is left out of the file altogether, not stored as an empty text.
  EXPECT_EQ(text.find("terminalType"), std::string::npos);
  // A timerId that is a number makes the whole load fail; the entry is not skipped.
  dir.Write("timers/bad-timer.json", "{\"timers\": [{\"timerId\": 5}]}");
  EXPECT_FALSE(LoadTimers(TimerFilePath(dir.path(), "bad")).ok());
}

}  // namespace
}  // namespace tarnwick::timer
