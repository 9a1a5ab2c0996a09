/*
 * Tells the model the current time in a chosen zone and, when a flag asks for it, lets the model
 * manage timers kept in a file. CallTool answers the clock question itself and passes other names
 * to TimerTool if a timer service is running. Edits go to the timer file first and the service
 * reloads afterwards, so the file is the state that both sides share. A timer that fires reaches
 * DeliverTimer, which tries the terminal the timer was made from and falls back to an agent event.
 * CurrentTimeRecord serves both the clock tool and the prompt of a fired timer.
 */
#include "toolkits/time/time.h"

#include <date/tz.h>

#include "base/flags.h"
#include "base/format.h"
#include "base/strings.h"
#include "config/paths.h"
#include "event/session_event.h"
#include "logger/logger.h"
#include "session/session.h"
#include "timer/zone.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"

namespace tarnwick::toolkits {

namespace {

// Used on both delivery paths: as the first line of TimerPrompt for a terminal, and as the
// separate reply hint of an agent event.
constexpr const char* kTimerReplyHint =
    "This is a scheduled task. The scheduled time has arrived, please remind user or execute the task.";
constexpr const char* kMessageDescription =
    "Reminder message or description of the task to be executed. If you need to send reminders via IM tools such "
    "as QQ, WeChat, or Feishu, and the corresponding tools are available, the message must include the user's "
    "openID and the group ChatID for the respective IM platform.";
constexpr const char* kReceiptDescription =
    "If true, do NOT send the execution result back to the originating chat when the timer fires. Defaults to "
    "false (receipt is sent).";

Json Prop(const char* type, const std::string& description) {
  return Json{{"type", type}, {"description", description}};
}

// The tool names and property keys here must match the strings that TimerTool compares and reads.
// A key renamed on one side alone would read as absent.
std::vector<mcp::Tool> TimerTools() {
  Json type = Prop("string", "Type of timer: 'once' for one-time, 'crontab' for recurring.");
  // Two plain strings become a JSON array; the library makes an object from a braced list only
  // when each element is itself a key and value pair.
  type["enum"] = {"once", "crontab"};
  Json status = Prop("string", "Set to 'enabled' to enable or 'disabled' to disable the timer.");
  status["enum"] = {"enabled", "disabled"};
  return {
      {"add_timer",
       "Add a timer. Note: Please first call the get_current_time tool to obtain the current date and time!!!",
       Json{{"type", "object"},
            {"properties",
             {{"timerType", type},
              {"timerValue", Prop("string",
                                  "If 'once', use 'YYYY-MM-DD HH:MM:SS' (e.g., '2026-03-23 15:04:00'). If "
                                  "'crontab', use cron expression (e.g., '0 9 * * *').")},
              {"message", Prop("string", kMessageDescription)},
              {"receiptDisabled", Prop("boolean", kReceiptDescription)}}},
            {"required", {"timerType", "timerValue", "message"}}}},
      {"modify_timer",
       "Modify a timer. 'timerId' is required. Note: Please first call the get_current_time tool to obtain the "
       "current date and time!!!",
       Json{{"type", "object"},
            {"properties",
             {{"timerId", Prop("string", "ID of the timer to modify.")},
              {"timerStatus", status},
              {"timerValue", Prop("string",
                                  "If 'once', use 'YYYY-MM-DD HH:MM:SS' (e.g., '2026-03-23 15:04:00'). If "
                                  "'crontab', use cron expression with optional seconds in first field(e.g., "
                                  "'0 30 7 * * 1-5' or '0 0 30 7 * * 1-5').")},
              {"message", Prop("string", kMessageDescription)},
              {"receiptDisabled", Prop("boolean", kReceiptDescription)}}},
            {"required", {"timerId"}}}},
      {"list_timer", "List all timers. No parameters", Json{{"type", "object"}}},
      {"reload_timer",
       "Manually reload and resync all timers. Normally not needed since add/modify/delete already reload "
       "automatically; only call this when the user explicitly asks to resync timers. No parameters",
       Json{{"type", "object"}}},
      {"delete_timer", "Delete a timer. ",
       Json{{"type", "object"}, {"properties", {{"timerId", {{"type", "string"}}}}}, {"required", {"timerId"}}}},
  };
}

// The text of a field when it is text.
std::optional<std::string> TextArg(const Json& args, const char* key) {
  // A missing field and one of another type both give nullopt, so a numeric timerId counts as no
  // id. For modify_timer, nullopt means the stored value stays.
  const Json* v = FindField(args, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The inner quotes make the answer a JSON string, in keeping with the JSON that the other timer
// tools return.
mcp::CallToolResult OkResult() { return toolkit::textResult("\"ok\""); }

}  // namespace

OrderedJson CurrentTimeRecord(std::chrono::system_clock::time_point now, const date::time_zone* zone,
                              const std::string& zone_name) {
  using namespace std::chrono;
  // Nanoseconds are kept so that the zone lookup happens at the exact instant; the offset and
  // abbreviation below are those in force then, daylight saving included.
  auto zoned = date::make_zoned(zone, time_point_cast<nanoseconds>(now));
  date::sys_info info = zoned.get_info();
  // In seconds: the day's start in nanoseconds lies outside the clock's
  // range on its first day.
  auto local = floor<seconds>(zoned.get_local_time());
  // Rounds down, not towards zero, so times before 1970 land on the right day: one second before
  // the epoch in UTC is day -1, which gives 1969-12-31 and 23:59:59.
  auto local_day = floor<date::days>(local);
  date::year_month_day ymd{local_day};
  date::hh_mm_ss hms{local - local_day};
  int64_t offset = info.offset.count();
  // The sign is written separately, so the divisions need a value that is not negative. An offset
  // of -12600 seconds gives 12600, then 3 hours and 30 minutes, printed as "-03:30".
  int64_t abs_offset = offset < 0 ? -offset : offset;
  std::string offset_text =
      fmt::format("{}{:02d}:{:02d}", offset < 0 ? "-" : "+", abs_offset / 3600, abs_offset / 60 % 60);
  // Only the two RFC 3339 fields use "Z" for a zero offset; utc_offset still says "+00:00".
  std::string zone_suffix = offset == 0 ? "Z" : offset_text;
  // Written from the fields at hand: the date library's formatting goes
  // through a stream and cost more than the rest of the record together.
  int year = int(ymd.year());
  std::string clock =
      fmt::format("{:02}:{:02}:{:02}", hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // A system clock's time lies in years 1677-2262: four digits each.
  std::string day = fmt::format("{:04}-{:02}-{:02}", year, unsigned(ymd.month()), unsigned(ymd.day()));
  // The fraction is taken from UTC but fits the local clock too, since zone offsets are whole
  // seconds. Before 1970 the remainder is negative: -0.25 s leaves -250000000, and the added
  // second makes it 750000000, matching the rounded-down clock.
  int64_t nanos = (duration_cast<nanoseconds>(now.time_since_epoch()) % seconds{1}).count();
  if (nanos < 0) nanos += 1000000000;
  std::string fraction;
  if (nanos != 0) {
    // Nine digits with leading zeros, then trailing zeros cut: 120000000 becomes ".120000000" and
    // then ".12". The loop ends because nanos is not zero here, so some digit other than 0
    // remains.
    fraction = fmt::format(".{:09d}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
  }
  static const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // The keys go in already in order, each once: appended, not looked up.
  OrderedJson r = OrderedJson::object();
  // Works on the ordered object's underlying sequence, which does not check for duplicates. A new
  // key has to be put at its sorted place by hand and must not repeat one already there.
  auto& fields = r.get_ref<OrderedJson::object_t&>();
  fields.reserve(17);
  auto add = [&fields](const char* key, OrderedJson value) { fields.emplace_back(key, std::move(value)); };
  add("date", day);
  add("datetime", day + " " + clock + " " + info.abbrev);
  add("day", unsigned(ymd.day()));
  add("hour", hms.hours().count());
  add("minute", hms.minutes().count());
  add("month", unsigned(ymd.month()));
  add("rfc3339", day + "T" + clock + zone_suffix);
  add("rfc3339_nano", day + "T" + clock + fraction + zone_suffix);
  add("second", hms.seconds().count());
  add("time", clock);
  add("timezone", zone_name);
  add("timezone_abbreviation", info.abbrev);
  add("unix", duration_cast<seconds>(now.time_since_epoch()).count());
  add("utc_offset", offset_text);
  add("utc_offset_seconds", offset);
  // Taken from the local day, so it can differ from the weekday in UTC. c_encoding counts from
  // Sunday as 0, which is the order of kDays.
  add("weekday", kDays[date::weekday{local_day}.c_encoding()]);
  add("year", year);
  return r;
}

std::string TimerPrompt(const timer::Timer& timer, std::chrono::system_clock::time_point now) {
  std::string at = CurrentTimeRecord(now, timer::LocalZone(), "Local")["rfc3339"];
  // Each line break in the message is followed by "> ", so a message of several lines stays
  // visibly part of the task: "a\nb" becomes "a\n> b".
  return std::string(kTimerReplyHint) + "\n- **Current time**: " + at +
         "\n- **Task details**: " + ReplaceAll(timer.message, "\n", "\n> ");
}

void DeliverTimer(const Context& ctx, const timer::Timer& timer, const toolkit::ToolkitHost& host) {
  // A timer made outside a session has an empty terminal type and goes straight to the agent
  // event.
  if (!timer.terminal_type.empty() && host.run_in_terminal) {
    toolkit::TerminalTurn turn{.terminal_type = timer.terminal_type,
                               .session_key = timer.session_key,
                               .receipt_disabled = timer.receipt_disabled,
                               .message = TimerPrompt(timer, std::chrono::system_clock::now()),
                               .trigger = event::kTriggerTimer};
    // A false return means the terminal did not take the turn, and delivery goes on to the event
    // handler below.
    if (host.run_in_terminal(ctx, turn)) return;
  }
  if (!host.agent_events) {
    logger::Warning("Timer {} fired with nowhere to deliver it", timer.id);
    return;
  }
  // The event carries the bare message with the hint in its own field, unlike the terminal turn,
  // whose message already holds hint, time and task together.
  host.agent_events(event::AgentEvent{
      .source = timer.terminal_type, .reply_hint = kTimerReplyHint, .content = timer.message, .timer = true});
}

Result<std::unique_ptr<TimeToolkit>> TimeToolkit::New(const std::vector<std::string>& args,
                                                      const std::string& agent_name, const toolkit::ToolkitHost& host) {
  timer::TimerService::Options options;
  std::string base = TRY(config::BaseDataDir());
  options.file = timer::TimerFilePath(base, agent_name);
  // The host is captured by value because the callback is kept in the options and runs long after
  // this function has returned.
  options.deliver = [host](const Context& ctx, const timer::Timer& t) { DeliverTimer(ctx, t, host); };
  return New(args, std::move(options));
}

Result<std::unique_ptr<TimeToolkit>> TimeToolkit::New(const std::vector<std::string>& args,
                                                      timer::TimerService::Options options) {
  FlagSet flags("argments");
  bool with_timer = false;
  flags.Bool("with-timer", &with_timer, false, "enable timer");
  TRY(flags.Parse(args));
  std::unique_ptr<TimeToolkit> c(new TimeToolkit());
  c->tools_.push_back(
      {"get_current_time",
       "Get the current date, time, timezone, UTC offset, and Unix timestamps. Optionally specify an IANA timezone "
       "such as Asia/Shanghai or UTC.",
       Json{{"type", "object"},
            {"properties",
             {{"timezone", Prop("string",
                                "Optional IANA timezone name, for example Asia/Shanghai, America/New_York, "
                                "or UTC. Defaults to the local system timezone.")}}},
            {"additionalProperties", false}}});
  // The timer tools are listed and the service started together, so a null service_ means that
  // timers are off. Close and CallTool test for that, and TimerTool relies on it.
  if (with_timer) {
    for (mcp::Tool& t : TimerTools()) c->tools_.push_back(std::move(t));
    c->service_ = timer::TimerService::Start(std::move(options));
  }
  return c;
}

void TimeToolkit::Close() {
  if (service_) service_->Shutdown();
}

Result<mcp::CallToolResult> TimeToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  if (name == "get_current_time") {
    std::optional<std::string> zone_name = TextArg(args, "timezone");
    const date::time_zone* zone = nullptr;
    // An empty or non-text timezone is treated as absent and falls to the default zone.
    if (zone_name && !zone_name->empty()) {
      Result<const date::time_zone*> found = timer::FindZone(*zone_name);
      if (!found.ok()) return Error("invalid timezone " + Quote(*zone_name) + ": " + found.error().ToString());
      zone = *found;
    } else {
      zone = service_ ? service_->zone() : timer::LocalZone();
      zone_name = "Local";
    }
    // With a service running, its clock and zone are used, so the time the model reads is the one
    // its timers are validated against.
    auto now = service_ ? service_->clock().Now() : std::chrono::system_clock::now();
    return toolkit::jsonResult(CurrentTimeRecord(now, zone, *zone_name));
  }
  if (service_) return TimerTool(ctx, name, args);
  return Error("unknown timer tool: " + name);
}

// Requires service_ to be set; CallTool checks this. Listing and reloading return early, while
// add, modify and delete share the path at the end: update the file, report a refusal or an error,
// reload.
Result<mcp::CallToolResult> TimeToolkit::TimerTool(const Context& ctx, const std::string& name, const Json& args) {
  const std::string& file = service_->file();
  auto validate = [&](const timer::Timer& t) {
    return timer::ValidateTimer(t, service_->clock().Now(), service_->zone());
  };
  if (name == "list_timer") {
    timer::TimerList list = TRY(timer::LoadTimers(file));
    return toolkit::textResult(EncodeJson(list.TimersJson()));
  }
  if (name == "reload_timer") {
    // The list itself is dropped; loading it here lets a failure reach the caller before the
    // service is told to reload.
    TRY(timer::LoadTimers(file));
    service_->Reload();
    return OkResult();
  }
  std::string terminal_type, session_key;
  // The context yields a pointer to the stored session pointer, and either may be null. Both
  // strings then stay empty, and DeliverTimer skips the terminal for such a timer.
  if (session::Session* const* s = ctx.ValueAs<session::Session*>(session::kSessionKey);
      s != nullptr && *s != nullptr) {
    terminal_type = (*s)->terminal_type;
    session_key = (*s)->session_key;
  }
  // A bad value is the model's to correct: an error result, not a call error.
  std::optional<std::string> refused;
  // Starts as the error for an unknown name, which the last branch returns unchanged; the known
  // tools overwrite it.
  Result<timer::TimerList> saved = Error("unknown timer tool: " + name);
  timer::Timer added;
  if (name == "add_timer") {
    saved = timer::UpdateTimers(file, [&](timer::TimerList& list) -> Status {
      // A throwaway timer that exists just to be validated; AddTimer makes the real one once the
      // type and value have passed.
      timer::Timer t{.type = TextArg(args, "timerType").value_or(""),
                     .value = TextArg(args, "timerValue").value_or(""),
                     .status = "enabled"};
      if (Status valid = validate(t); !valid.ok()) {
        refused = valid.error().ToString();
        return valid;
      }
      added = timer::AddTimer(list, t.type, t.value, TextArg(args, "message").value_or(""), terminal_type, session_key,
                              toolkit::getBool(args, "receiptDisabled"));
      return Ok();
    });
  } else if (name == "modify_timer" || name == "delete_timer") {
    std::string id = TextArg(args, "timerId").value_or("");
    saved = timer::UpdateTimers(file, [&](timer::TimerList& list) -> Status {
      auto it = std::find_if(list.timers.begin(), list.timers.end(), [&](const timer::Timer& t) { return t.id == id; });
      // Leaves refused unset, so an unknown id ends as a call error, not as an error result.
      if (it == list.timers.end()) return Error("timer not found");
      if (name == "delete_timer") {
        list.timers.erase(it);
        return Ok();
      }
      // Edits a copy, so a refused change leaves the entry in the list as it was.
      timer::Timer t = *it;
      std::optional<std::string> status = TextArg(args, "timerStatus"), value = TextArg(args, "timerValue");
      if (status) t.status = *status;
      if (value) t.value = *value;
      if (std::optional<std::string> message = TextArg(args, "message")) t.message = *message;
      if (toolkit::getBool(args, "receiptDisabled")) t.receipt_disabled = true;
      // A new value, or a timer switched on, must be one that fires.
      if (value || (status && *status != "disabled")) {
        // Skipped when just the message changes or the timer is switched off, so a timer that
        // could no longer fire can still be disabled.
        if (Status valid = validate(t); !valid.ok()) {
          refused = valid.error().ToString();
          return valid;
        }
      }
      *it = std::move(t);
      return Ok();
    });
  } else {
    return saved.error();
  }
  // Must come before the check of saved: a refusal also makes the update callback fail, and would
  // otherwise surface as a call error.
  if (refused) return toolkit::errorResult(*refused);
  if (!saved.ok()) return std::move(saved).error();
  // Reached only after a successful update, so the running service picks up the changed file.
  service_->Reload();
  if (name == "add_timer") return toolkit::textResult(EncodeJson(added.ToJson()));
  return OkResult();
}

}  // namespace tarnwick::toolkits
