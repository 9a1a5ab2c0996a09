/*
 * Checks the time toolkit at three levels: the current-time record built for a given instant and
 * zone, the timer tools called by name with JSON arguments, and the delivery of a due timer to a
 * terminal or the inbox. The tool tests share a fixture whose toolkit reads a hand-set clock in
 * the Europe/Berlin zone, so what counts as past or future does not depend on when they run. That
 * fixture's deliver callback does nothing, so delivery is tested apart, by calling DeliverTimer
 * with terminals that record what they receive.
 */
#include "toolkits/time/time.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <atomic>

#include "session/session.h"
#include "support/scoped.h"
#include "terminal/host.h"
#include "terminal/inbox.h"
#include "terminal/terminal.h"
#include "timer/zone.h"
#include "toolkit/args.h"

namespace tarnwick::toolkits {
namespace {

using namespace std::chrono_literals;

std::chrono::system_clock::time_point At(std::string text) {  // "2026-12-15T05:06:07.123Z"
  // The fraction must have exactly three digits: ".120Z" gives 120 ms, but ".12Z" would parse as
  // 12 ms. A text of 20 characters, ending in "07Z", has no fraction and gives 0.
  int millis = text.size() > 20 ? std::stoi(text.substr(20, 3)) : 0;
  text = text.substr(0, 19);
  // ParseLocalTime is given a space between date and time, so the "T" at index 10 is replaced once
  // the fraction and "Z" are cut off.
  text[10] = ' ';
  return timer::ParseLocalTime(text, timer::FindZone("UTC").value()).value() + std::chrono::milliseconds(millis);
}

TEST(CurrentTime, RecordsInThreeZones) {
  // 120 ms, not 123, so that the expected rfc3339_nano shows trailing zeros dropped: "07.12". The
  // New York case moves 05:06:07 back five hours to 00:06:07, just inside the same day.
  auto now = At("2026-12-15T05:06:07.120Z");
  struct Case {
    const char* zone;
    const char* record;
  } cases[] = {
      {"UTC",
       R"({"date":"2026-12-15","datetime":"2026-12-15 05:06:07 UTC","day":15,"hour":5,"minute":6,"month":12,)"
       R"("rfc3339":"2026-12-15T05:06:07Z","rfc3339_nano":"2026-12-15T05:06:07.12Z","second":7,"time":"05:06:07",)"
       R"("timezone":"UTC","timezone_abbreviation":"UTC","unix":1797311167,"utc_offset":"+00:00",)"
       R"("utc_offset_seconds":0,"weekday":"Tuesday","year":2026})"},
      {"Asia/Shanghai",
       R"({"date":"2026-12-15","datetime":"2026-12-15 13:06:07 CST","day":15,"hour":13,"minute":6,"month":12,)"
       R"("rfc3339":"2026-12-15T13:06:07+08:00","rfc3339_nano":"2026-12-15T13:06:07.12+08:00","second":7,)"
       R"("time":"13:06:07","timezone":"Asia/Shanghai","timezone_abbreviation":"CST","unix":1797311167,)"
       R"("utc_offset":"+08:00","utc_offset_seconds":28800,"weekday":"Tuesday","year":2026})"},
      {"America/New_York",
       R"({"date":"2026-12-15","datetime":"2026-12-15 00:06:07 EST","day":15,"hour":0,"minute":6,"month":12,)"
       R"("rfc3339":"2026-12-15T00:06:07-05:00","rfc3339_nano":"2026-12-15T00:06:07.12-05:00","second":7,)"
       R"("time":"00:06:07","timezone":"America/New_York","timezone_abbreviation":"EST","unix":1797311167,)"
       R"("utc_offset":"-05:00","utc_offset_seconds":-18000,"weekday":"Tuesday","year":2026})"},
  };
  for (const Case& c : cases) {
    // Compares the encoded text rather than the values, so the order of the keys and the spacing
    // are pinned too.
    EXPECT_EQ(EncodeJson(CurrentTimeRecord(now, timer::FindZone(c.zone).value(), c.zone)), c.record);
  }
  // On a whole second the fraction goes away altogether, with its dot.
  EXPECT_EQ(CurrentTimeRecord(At("2026-12-15T05:06:07Z"), timer::FindZone("UTC").value(), "UTC")["rfc3339_nano"],
            "2026-12-15T05:06:07Z");
  // A zone west of UTC by a fraction of an hour.
  EXPECT_EQ(CurrentTimeRecord(now, timer::FindZone("America/St_Johns").value(), "x")["utc_offset"], "-03:30");
}

// The date and the clock are written from the record's own fields; they
// must read as the date library writes them, at the ends of the clock's
// range and of a day too.
TEST(CurrentTime, DateAndClockReadAsTheDateLibraryWritesThem) {
  using namespace std::chrono;
  const date::time_zone* utc = timer::FindZone("UTC").value();
  // The outer values are the last whole seconds that fit a 64-bit count of nanoseconds. The pair
  // in the middle is 2026-12-14 23:59:59 and the midnight after it. -5000000000 is not a whole
  // number of days, so days must be rounded down, not toward zero: it is day -57871 at 15:06:40.
  for (int64_t since_epoch : {int64_t{-9223372036}, int64_t{-5000000000}, int64_t{0}, int64_t{1797292799},
                              int64_t{1797292800}, int64_t{9223372036}}) {
    system_clock::time_point t{seconds{since_epoch}};
    OrderedJson record = CurrentTimeRecord(t, utc, "UTC");
    // Floored to seconds because %T prints a fraction for any finer type, which the record's
    // "time" does not have.
    auto local = floor<seconds>(date::make_zoned(utc, t).get_local_time());
    EXPECT_EQ(record["date"], date::format("%F", floor<date::days>(local))) << since_epoch;
    EXPECT_EQ(record["time"], date::format("%T", local)) << since_epoch;
  }
}

// Time stands still here unless a test assigns now. WaitUntil ignores its deadline and sleeps
// until the condition variable is woken, so a scheduler waiting on it is not woken by real time
// passing. As with any condition variable, the caller must hold the lock.
class ManualClock : public timer::Clock {
 public:
  timer::SysTime Now() override { return now; }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, timer::SysTime) override {
    cv.wait(lock);
  }
  // This is 09:00:00 in the fixture's Berlin zone, the "now" quoted in the error for a time that
  // has passed.
  timer::SysTime now = At("2026-12-15T08:00:00Z");
};

class TimeToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = std::move(TimeToolkit::New({"-with-timer"}, {.file = dir.Path("timers/a-timer.json"),
                                                          .deliver = [](const Context&, const timer::Timer&) {},
                                                          .clock = &clock,
                                                          .zone = timer::FindZone("Europe/Berlin").value()})
                           .value());
  }
  // Gives the call's result untouched, for tests that expect the call itself to fail or need a
  // context with a session in it.
  Result<mcp::CallToolResult> Raw(const std::string& tool, const Json& args,
                                  const Context& ctx = Context::Background()) {
    return client->CallTool(ctx, tool, args);
  }
  // Keeps two kinds of failure apart. A failed call fails the test and yields an empty string; a
  // call that succeeds but carries an error result returns its message as text and sets is_error.
  std::string Text(const std::string& tool, const Json& args, bool* is_error = nullptr) {
    Result<mcp::CallToolResult> r = Raw(tool, args);
    EXPECT_TRUE(r.ok()) << tool << ": " << (r.ok() ? "" : r.error().ToString());
    if (is_error) *is_error = r.ok() && r->is_error;
    return r.ok() ? toolkit::ResultText(*r) : "";
  }
  // Declared before the client so that they outlive it: members are destroyed in reverse order,
  // and the client holds a pointer to clock and a path inside dir.
  testing::TempDir dir;
  ManualClock clock;
  std::unique_ptr<TimeToolkit> client;
};

TEST_F(TimeToolsTest, AddModifyListDelete) {
  EXPECT_EQ(client->GetTools().size(), 6u);
  // A list that has never held a timer reads "null", while one emptied by a delete reads "[]", as
  // the end of this test shows.
  EXPECT_EQ(Text("list_timer", Json::object()), "null");
  Json added = *ParseJson(Text("add_timer", {{"timerType", "once"},
                                             {"timerValue", "2026-12-15 10:00:00"},
                                             {"message", "stand up"},
                                             {"receiptDisabled", true}}));
  std::string id = added["timerId"];
  EXPECT_EQ(id.size(), 27u);
  // Comparing the whole dump also proves that no other field is present, such as terminalType,
  // since this call had no session.
  EXPECT_EQ(added.dump(), Json({{"timerId", id},
                                {"timerType", "once"},
                                {"timerValue", "2026-12-15 10:00:00"},
                                {"timerStatus", "enabled"},
                                {"message", "stand up"},
                                {"receiptDisabled", true}})
                              .dump());
  EXPECT_EQ(client->service()->scheduler().scheduled(), 1u);
  EXPECT_EQ(Text("modify_timer", {{"timerId", id}, {"receiptDisabled", false}, {"message", "sit down"}}), "\"ok\"");
  Json listed = *ParseJson(Text("list_timer", Json::object()));
  EXPECT_EQ(listed[0]["message"], "sit down");
  EXPECT_EQ(listed[0]["receiptDisabled"], true);  // false leaves it as it was
  // Disabling takes the timer off the schedule but keeps it stored, which is why the delete below
  // still finds it.
  EXPECT_EQ(Text("modify_timer", {{"timerId", id}, {"timerStatus", "disabled"}}), "\"ok\"");
  EXPECT_EQ(client->service()->scheduler().scheduled(), 0u);
  // An unknown id fails the call itself, unlike a bad timer value, which comes back as an error
  // result.
  EXPECT_EQ(Raw("modify_timer", {{"timerId", "nope"}}).error().ToString(), "timer not found");
  EXPECT_EQ(Text("delete_timer", {{"timerId", id}}), "\"ok\"");
  EXPECT_EQ(Text("list_timer", Json::object()), "[]");
  EXPECT_EQ(Raw("delete_timer", {{"timerId", id}}).error().ToString(), "timer not found");
  // rfind from position 0 matches only at the start, so this pins the prefix and leaves the reason
  // after it open.
  EXPECT_EQ(Raw("get_current_time", {{"timezone", "Mars/Base"}})
                .error()
                .ToString()
                .rfind("invalid timezone \"Mars/Base\": ", 0),
            0u);
  EXPECT_EQ(Raw("nope", Json::object()).error().ToString(), "unknown timer tool: nope");
}

// Values that could never fire are refused with the reason, and nothing is stored.
TEST_F(TimeToolsTest, BadValuesAreRefused) {
  // Two cases sit right at an edge. 08:59:59 in Berlin is one second before the clock's time, and
  // 02:30 on 2027-03-28 falls in the hour skipped when the clocks go from 02:00 to 03:00.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"timerType", "weekly"}, {"timerValue", "x"}}, "invalid timerType \"weekly\": must be once or crontab"},
      {{{"timerType", "once"}, {"timerValue", "15:00"}}, "invalid time \"15:00\": use YYYY-MM-DD HH:MM:SS"},
      {{{"timerType", "once"}, {"timerValue", "2026-12-15 08:59:59"}},
       "timer time \"2026-12-15 08:59:59\" has passed (now 2026-12-15 09:00:00 in time zone Europe/Berlin)"},
      {{{"timerType", "once"}, {"timerValue", "2027-03-28 02:30:00"}},
       "time \"2027-03-28 02:30:00\" does not exist in time zone Europe/Berlin (the clocks skip it for daylight "
       "saving time)"},
      {{{"timerType", "crontab"}, {"timerValue", "0 0 30 7 * * 1-5"}},
       "invalid cron expression \"0 0 30 7 * * 1-5\": expected 5 or 6 fields, found 7"},
  };
  for (const Case& c : cases) {
    Json args = c.args;
    args["message"] = "m";
    bool is_error = false;
    EXPECT_EQ(Text("add_timer", args, &is_error), c.error);
    EXPECT_TRUE(is_error);
  }
  // Still "null" and not "[]": the refused adds left no trace.
  EXPECT_EQ(Text("list_timer", Json::object()), "null");
  std::string id = (*ParseJson(
      Text("add_timer", {{"timerType", "crontab"}, {"timerValue", "0 9 * * *"}, {"message", "m"}})))["timerId"];
  bool is_error = false;
  EXPECT_EQ(Text("modify_timer", {{"timerId", id}, {"timerValue", "0 9 * *"}}, &is_error),
            "invalid cron expression \"0 9 * *\": expected 5 or 6 fields, found 4");
  EXPECT_TRUE(is_error);
  // A refused modify leaves the stored timer with its old value.
  EXPECT_EQ((*ParseJson(Text("list_timer", Json::object())))[0]["timerValue"], "0 9 * * *");
}

TEST_F(TimeToolsTest, TimersRememberTheCallingConversation) {
  auto s = session::Session::New(nullptr, std::make_shared<const config::LLMConfig>(), {});
  s->terminal_type = "web";
  s->session_key = "w-abc";
  // The context carries a bare pointer, so s must stay alive for as long as ctx is used.
  Context ctx = Context::WithValue(Context::Background(), session::kSessionKey, s.get());
  Result<mcp::CallToolResult> r =
      Raw("add_timer", {{"timerType", "crontab"}, {"timerValue", "0 9 * * *"}, {"message", "m"}}, ctx);
  Json added = *ParseJson(toolkit::ResultText(*r));
  EXPECT_EQ(added["terminalType"], "web");
  EXPECT_EQ(added["sessionKey"], "w-abc");
  // The same call without a session leaves the key out rather than storing an empty one.
  Json plain = *ParseJson(Text("add_timer", {{"timerType", "crontab"}, {"timerValue", "0 9 * * *"}, {"message", "m"}}));
  EXPECT_FALSE(plain.contains("terminalType"));
}

// A terminal that records what it is handed.
class RecordingTerminal : public terminal::Terminal {
 public:
  explicit RecordingTerminal(std::string type) : type_(std::move(type)) {}
  Result<std::string> ProcessMessage(const Context& ctx, const std::string& message,
                                     const terminal::ProcessOptions& options) override {
    // The trigger is optional in the context; a turn without one is recorded as an empty string,
    // so the lists stay in step.
    const std::string* trigger = ctx.ValueAs<std::string>(session::kTurnTriggerKey);
    triggers.push_back(trigger ? *trigger : "");
    messages.push_back(message);
    keys.push_back(options.session_key);
    receipts.push_back(options.receipt_disabled);
    handled++;  // after the records: a thread that sees the count sees them
    return std::string("done");
  }
  Status Start(const Context&) override { return Ok(); }
  std::string Type() const override { return type_; }
  // Entry i of each list belongs to the same message. The lists have no lock, so a test must wait
  // for handled or join the delivering thread before reading them.
  std::vector<std::string> messages, keys, triggers;
  std::vector<bool> receipts;
  std::atomic<int> handled{0};

 private:
  std::string type_;
};

TEST(DeliverTimer, ToItsTerminalElseTheInbox) {
  auto console = std::make_shared<RecordingTerminal>("console");
  auto web = std::make_shared<RecordingTerminal>("web");
  // The web terminal comes second, so a delivery that simply took the first one would be caught.
  std::vector<std::shared_ptr<terminal::Terminal>> terminals = {console, web};
  auto inbox_target = std::make_shared<RecordingTerminal>("autopilot");
  terminal::Inbox inbox([&] { return std::vector<std::shared_ptr<terminal::Terminal>>{inbox_target}; });
  toolkit::ToolkitHost host = terminal::HostOver([&] { return terminals; }, inbox);

  timer::Timer t{.id = "x",
                 .type = "once",
                 .message = "line one\nline two",
                 .terminal_type = "web",
                 .session_key = "w-abc",
                 .receipt_disabled = true};
  DeliverTimer(Context::Background(), t, host);
  // Checked without waiting: delivery to a matching terminal is finished when DeliverTimer
  // returns.
  ASSERT_EQ(web->messages.size(), 1u);
  EXPECT_TRUE(web->messages[0].starts_with(
      "This is a scheduled task. The scheduled time has arrived, please remind user or execute the task.\n- "
      "**Current time**: "));
  // The second line of the message gains a "> " in front, so a message of several lines stays part
  // of the task details.
  EXPECT_TRUE(web->messages[0].ends_with("\n- **Task details**: line one\n> line two")) << web->messages[0];
  EXPECT_EQ(web->keys[0], "w-abc");
  EXPECT_TRUE(web->receipts[0]);
  EXPECT_EQ(web->triggers[0], "timer");  // the turn's usage is counted as a timer's
  EXPECT_TRUE(console->messages.empty());

  // No terminal of its type (or none at all): the inbox, with the type as source.
  Context ctx = Context::WithCancel(Context::Background());
  // The inbox hands messages on from its own loop, so it needs a thread. Run goes on until ctx is
  // cancelled, so Cancel must come before join or the join would hang.
  std::thread loop([&] { inbox.Run(ctx); });
  t.terminal_type = "feishu";
  DeliverTimer(Context::Background(), t, host);
  // Waits at most about three seconds; on a timeout the test still stops the loop and then fails
  // on the count.
  for (int i = 0; i < 300 && inbox_target->handled == 0; ++i) std::this_thread::sleep_for(10ms);
  ctx.Cancel();
  loop.join();
  // Placed after the join because a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program.
  ASSERT_EQ(inbox_target->messages.size(), 1u);
  EXPECT_NE(inbox_target->messages[0].find("line one"), std::string::npos);
  EXPECT_NE(inbox_target->messages[0].find("feishu"), std::string::npos) << inbox_target->messages[0];
  EXPECT_EQ(inbox_target->triggers[0], "timer");
}

}  // namespace
}  // namespace tarnwick::toolkits
