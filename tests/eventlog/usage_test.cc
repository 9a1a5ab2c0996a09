/*
 * Checks how logged events are added up into turns, tokens, costs and failures, and how that
 * report is queried and served. One fixture of events reaches the usage tables in two ways, by
 * Insert as events arrive and by filling in a database that holds events only, and
 * ExpectFixtureUsage demands the same report from both. Separate tables of cases cover the source
 * given to a turn and the parsing of query parameters. The route test loads the same fixture into
 * a running Server and reads the result over HTTP.
 */
#include "eventlog/usage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "base/json.h"
#include "eventlog/server.h"
#include "eventlog/store.h"
#include "http/client.h"
#include "support/scoped.h"

namespace tarnwick::eventlog {
namespace {

using namespace std::chrono_literals;
using event::TurnCounts;

constexpr int64_t kHour = 3600;
// A multiple of 86400, so it begins both an hour bucket and a UTC day; the bucket starts expected
// below rely on that.
constexpr int64_t kT0 = 1767225600;  // 2026-01-01 00:00:00 UTC

// The fields that tell one conversation from another. The agent type defaults to "agent", since
// the fixture has no subagent turns.
struct Who {
  std::string terminal_type, session_key, agent_type = "agent";
};
const Who kWeb{"web", "w-1"};
const Who kConsole{"console", "console"};
const Who kFeishu{"feishu", "p2p:ou_1"};

// Uses the same agent name as the stores opened below and takes the remaining identity from who.
event::Event At(const Who& who, int64_t ts, const std::string& type, OrderedJson data) {
  return event::Event{.type = type,
                      .data = std::move(data),
                      .agent_name = "bot",
                      .agent_type = who.agent_type,
                      .terminal_type = who.terminal_type,
                      .session_key = who.session_key,
                      .timestamp = ts};
}

// The numbers are the session's running totals after a model call, not what that call used alone.
// The third value passed on is their sum.
OrderedJson Totals(int64_t prompt, int64_t completion) {
  return event::LLMResponseData("answer", prompt, completion, prompt + completion);
}

// The day the fixture describes, as written before turns recorded their
// counts: two web conversations' worth of turns (the session restarts in
// the middle, so its running totals drop), a console turn that failed, a
// Feishu turn with a tool that failed. Then one turn written by this
// version, started by a timer, with its counts on "done".
std::vector<event::Event> Fixture() {
  using event::ToolCallData;
  using event::ToolResultData;
  // Order matters, because a turn is closed by its "done". In hour 0 the totals go from 15 to 40,
  // so the turn counts 40 tokens and not 15 + 40 = 55. In hour 1 they drop to 6, below the earlier
  // 40, so 6 is counted whole and no negative difference arises.
  return {
      // web, hour 0: two model calls and a tool, totals 10+5 then 30+10.
      At(kWeb, kT0 + 10, "user_message", event::MessageData("hi", {})),
      At(kWeb, kT0 + 11, "llm_start", event::LLMStartData("m-large", 3, 2)),
      At(kWeb, kT0 + 12, "llm_response", Totals(10, 5)),
      At(kWeb, kT0 + 13, "tool_call", ToolCallData("c1", "read_file", "{}")),
      At(kWeb, kT0 + 14, "tool_result", ToolResultData("c1", "read_file", "text")),
      At(kWeb, kT0 + 15, "llm_start", event::LLMStartData("m-large", 3, 4)),
      At(kWeb, kT0 + 16, "llm_response", Totals(30, 10)),
      At(kWeb, kT0 + 17, "done", event::DoneData("chat-1")),
      // web, hour 1: the session started again from zero (a restart): the
      // new totals count whole.
      At(kWeb, kT0 + kHour + 5, "llm_start", event::LLMStartData("m-large", 3, 2)),
      At(kWeb, kT0 + kHour + 6, "llm_response", Totals(4, 2)),
      At(kWeb, kT0 + kHour + 7, "done", event::DoneData("chat-2")),
      // A "done" with nothing before it ends no turn.
      At(kWeb, kT0 + kHour + 8, "done", event::DoneData("chat-2")),
      // console, hour 1: the model call failed.
      At(kConsole, kT0 + kHour + 20, "llm_start", event::LLMStartData("m-small", 0, 1)),
      At(kConsole, kT0 + kHour + 21, "error", event::ErrorData("HTTP 502")),
      At(kConsole, kT0 + kHour + 22, "done", event::DoneData("chat-3")),
      // feishu, hour 2: a tool that failed twice.
      At(kFeishu, kT0 + 2 * kHour, "llm_start", event::LLMStartData("m-small", 1, 1)),
      At(kFeishu, kT0 + 2 * kHour + 1, "llm_response", Totals(100, 20)),
      At(kFeishu, kT0 + 2 * kHour + 2, "tool_call", ToolCallData("c2", "run_command", "{}")),
      At(kFeishu, kT0 + 2 * kHour + 3, "tool_result", ToolResultData("c2", "run_command", "Error: x", true)),
      At(kFeishu, kT0 + 2 * kHour + 4, "tool_call", ToolCallData("c3", "run_command", "{}")),
      At(kFeishu, kT0 + 2 * kHour + 5, "tool_result", ToolResultData("c3", "run_command", "Error: y", true)),
      At(kFeishu, kT0 + 2 * kHour + 6, "done", event::DoneData("chat-4")),
      // console, hour 3, this version: a timer's turn; its own counts stand
      // whatever the running totals say.
      At(kConsole, kT0 + 3 * kHour, "llm_start", event::LLMStartData("m-small", 0, 1)),
      At(kConsole, kT0 + 3 * kHour + 1, "llm_response", Totals(999, 999)),
      At(kConsole, kT0 + 3 * kHour + 2, "done",
         event::DoneData("chat-3", "m-small", event::kTriggerTimer,
                         TurnCounts{.prompt_tokens = 50,
                                    .completion_tokens = 7,
                                    .total_tokens = 57,
                                    .model_calls = 1,
                                    .tool_calls = 0,
                                    .failures = 0})),
  };
}

// What the fixture adds up to, whichever way it reached the tables.
void ExpectFixtureUsage(Store& store) {
  // No bucket size is given, so the default of one hour applies and the four hours give four
  // buckets.
  Result<UsageReport> r = store.QueryUsage({.since = kT0, .until = kT0 + 4 * kHour});
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  // The five turns use 40 + 6 + 0 + 120 + 57 = 223 tokens. Model calls are 2 + 1 + 1 + 1 + 1 = 6,
  // with the failed console call included. Failures are that one call plus two failed tool
  // results.
  EXPECT_EQ(EncodeJson(UsageJson(*r)["totals"]),
            R"({"turns":5,"prompt_tokens":184,"completion_tokens":39,"total_tokens":223,"model_calls":6,)"
            R"("tool_calls":3,"failures":3})");
  // The console turn that failed used no tokens, yet its source is still listed with 0. The
  // timer's turn ran in the console conversation but is counted under "timer".
  EXPECT_EQ(EncodeJson(UsageJson(*r)["tokens_by_source"]), R"({"chat":120,"console":0,"timer":57,"web":46})");
  ASSERT_EQ(r->series.size(), 4u);
  // The expected values per hour, with the tokens also split by source. The second hour holds two
  // turns but 6 tokens, since the failed one adds none.
  struct Bucket {
    int64_t start, turns, total_tokens;
    std::map<std::string, int64_t> by_source;
  } buckets[] = {{kT0, 1, 40, {{"web", 40}}},
                 {kT0 + kHour, 2, 6, {{"console", 0}, {"web", 6}}},
                 {kT0 + 2 * kHour, 1, 120, {{"chat", 120}}},
                 {kT0 + 3 * kHour, 1, 57, {{"timer", 57}}}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r->series[i].start, buckets[i].start) << i;
    EXPECT_EQ(r->series[i].totals.turns, buckets[i].turns) << i;
    EXPECT_EQ(r->series[i].totals.counts.total_tokens, buckets[i].total_tokens) << i;
    EXPECT_EQ(r->series[i].tokens_by_source, buckets[i].by_source) << i;
  }
  // Top conversations by tokens; the latest turn's chat id.
  ASSERT_EQ(r->conversations.size(), 3u);
  // Order by tokens is 120, 57, 46, which puts the conversation with the earliest events last.
  EXPECT_EQ(r->conversations[0].terminal_type, "feishu");
  EXPECT_EQ(r->conversations[0].totals.counts.failures, 2);
  EXPECT_EQ(r->conversations[1].terminal_type, "console");
  EXPECT_EQ(r->conversations[1].totals.turns, 2);
  // The timer's turn brings its own counts on "done", so 57 is used and the 999 + 999 of its model
  // response is ignored.
  EXPECT_EQ(r->conversations[1].totals.counts.total_tokens, 57);
  // The time of a conversation is that of its last "done", two seconds after that turn began.
  EXPECT_EQ(r->conversations[1].last, kT0 + 3 * kHour + 2);
  EXPECT_EQ(r->conversations[2].chat_id, "chat-2");
  // Both web turns belong to one session key, so their tokens add up here, 40 + 6, although their
  // chat ids differ.
  EXPECT_EQ(r->conversations[2].totals.counts.total_tokens, 46);
  EXPECT_EQ(EncodeJson(UsageJson(*r)["tools"]),
            R"([{"name":"run_command","calls":2,"failures":2},{"name":"read_file","calls":1,"failures":0}])");

  // The range is since <= t < until, in whole buckets of the offset's days.
  Result<UsageReport> day = store.QueryUsage(
      {.since = kT0 + kHour, .until = kT0 + 3 * kHour, .bucket_seconds = 86400, .offset_seconds = 8 * kHour});
  ASSERT_TRUE(day.ok());
  // Both hours fall on the same local day, so a single bucket comes back, and it starts before the
  // requested since.
  ASSERT_EQ(day->series.size(), 1u);
  EXPECT_EQ(day->series[0].start, kT0 - 8 * kHour);  // midnight at UTC+8
  // The web, console and Feishu turns of hours 1 and 2, with 6 + 0 + 120 = 126 tokens. The timer's
  // turn in hour 3 lies past until.
  EXPECT_EQ(day->totals.turns, 3);
  EXPECT_EQ(day->totals.counts.total_tokens, 126);
}

TEST(WebLogsUsage, FixtureStoredLiveGivesTheExpectedReport) {
  testing::TempDir dir;
  std::unique_ptr<Store> store = std::move(Store::New(dir.path(), "bot").value());
  // Inserted in fixture order, so the usage figures are built up event by event while the log is
  // written.
  for (const event::Event& e : Fixture()) ASSERT_TRUE(store->Insert(e).ok());
  ExpectFixtureUsage(*store);

  // With a price for one model: the web turns cost (30 * 1000 + 10 * 2000)
  // and (4 * 1000 + 2 * 2000) millionths; the other model is named.
  Result<UsageReport> priced = store->QueryUsage(
      {.since = kT0, .until = kT0 + 4 * kHour, .prices = {{"m-large", {.prompt = 1000, .completion = 2000}}}});
  ASSERT_TRUE(priced.ok());
  OrderedJson j = UsageJson(*priced);
  // The sum of both web turns: 50000 + 8000 millionths = 0.058.
  EXPECT_EQ(j["totals"]["cost"], 0.058);
  EXPECT_EQ(j["series"][0]["cost"], 0.05);
  EXPECT_EQ(j["series"][1]["cost"], 0.008);
  EXPECT_EQ(j["conversations"][2]["cost"], 0.058);
  // The Feishu conversation used only the model without a price. Its cost is 0 and not absent, so
  // the list of unpriced models is what shows that the figure is incomplete.
  EXPECT_EQ(j["conversations"][0]["cost"], 0.0);
  EXPECT_EQ(EncodeJson(j["unpriced_models"]), R"(["m-small"])");
  // Without prices there are no cost fields at all.
  EXPECT_FALSE(UsageJson(*store->QueryUsage({.since = kT0, .until = kT0 + 60}))["totals"].contains("cost"));
}

TEST(WebLogsUsage, AnOlderDatabaseIsFilledOnOpen) {
  testing::TempDir dir;
  std::string path;
  {
    // Opening a Store creates the file and its tables. The block then closes it, so that the
    // changes below are made on a database nobody else has open.
    std::unique_ptr<Store> store = std::move(Store::New(dir.path(), "bot").value());
    path = store->path();
  }
  // The database as an older version left it: events only.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // With the usage tables gone and user_version back at 0, the events are the only source left, so
  // a correct report later proves that it was rebuilt from them.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE usage_turn; DROP TABLE usage_tool; PRAGMA user_version = 0;", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO agent_event (type, data, agent_name, agent_type, terminal_type, "
                               "session_key, timestamp) VALUES (?, ?, ?, ?, ?, ?, ?)",
                               -1, &insert, nullptr),
            SQLITE_OK);
  std::vector<event::Event> events = Fixture();
  // Rows an older version could hold that are not JSON, or JSON of another shape.
  events.push_back(At(kWeb, kT0 + 30, "done", OrderedJson("not an object")));
  // A token count that is text must not stop the filling or change the sums. No "done" follows it,
  // so it completes no turn either.
  events.push_back(At(kWeb, kT0 + 31, "llm_response", OrderedJson{{"total_tokens", "many"}}));
  for (const event::Event& e : events) {
    // Null data is stored as empty text, which is not valid JSON either and has to be tolerated
    // when the rows are read.
    std::string data = e.data.is_null() ? "" : EncodeJson(e.data);
    // The string value only marks the row meant to be broken; what gets stored is text that cannot
    // be parsed.
    if (e.data.is_string()) data = "{broken";
    const std::string* texts[] = {&e.type, &data, &e.agent_name, &e.agent_type, &e.terminal_type, &e.session_key};
    // Bind positions start at 1 and follow the column list of the statement. SQLITE_TRANSIENT
    // makes SQLite take its own copy of each text.
    for (int i = 0; i < 6; ++i) sqlite3_bind_text(insert, i + 1, texts[i]->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 7, e.timestamp);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    // A statement that has been stepped must be reset before new values can be bound for the next
    // row.
    sqlite3_reset(insert);
  }
  // Finalize comes first, because sqlite3_close refuses to close a connection that still has open
  // statements.
  sqlite3_finalize(insert);
  sqlite3_close(db);

  std::unique_ptr<Store> store = std::move(Store::New(dir.path(), "bot").value());
  ExpectFixtureUsage(*store);
  // Once only: opening again adds nothing.
  store.reset();
  // The first Store is already closed here; assigning alone would have opened the second one while
  // the first was still alive.
  store = std::move(Store::New(dir.path(), "bot").value());
  // A second filling would show up as doubled figures, 10 turns instead of 5.
  ExpectFixtureUsage(*store);
}

TEST(WebLogsUsage, SourcesOfTurns) {
  // The order of the rules shows where they compete: a subagent stays "subagent" even when a timer
  // started it, and a timer or agent event outranks the terminal. Otherwise the terminal decides,
  // with messaging terminals grouped as "chat" and unknown ones as "other". An empty trigger, as
  // in older turns, also leaves the choice to the terminal.
  struct Case {
    std::string agent_type, terminal_type, trigger, source;
  } cases[] = {
      {"agent", "console", "person", "console"},    {"agent", "web", "", "web"},
      {"agent", "task", "person", "task"},          {"agent", "autopilot", "person", "inbox"},
      {"agent", "console", "agent_event", "inbox"}, {"agent", "web", "timer", "timer"},
      {"agent", "weixin", "person", "chat"},        {"agent", "qq", "person", "chat"},
      {"subagent", "web", "timer", "subagent"},     {"agent", "agent", "person", "other"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TurnSource(c.agent_type, c.terminal_type, c.trigger), c.source) << c.terminal_type << " " << c.trigger;
  }
}

TEST(WebLogsUsage, QueryParameters) {
  const int64_t now = kT0 + 100000;
  // With no until the end is now + 1, because the end is exclusive and a turn finished in this
  // very second should count. The offset -18000 is five hours west of UTC, while 99999 is more
  // than 27 hours and is refused. From since 1 to now there are over 490000 hourly buckets, hence
  // the last error.
  struct Case {
    std::string since, until, duration, bucket, offset;
    int64_t want_since, want_until, want_bucket;
    std::string error;
  } cases[] = {
      {"", "", "", "", "", now - 86400, now + 1, 3600, ""},
      {"", "", "2h", "day", "", now - 7200, now + 1, 86400, ""},
      {"100", "200", "", "hour", "-18000", 100, 200, 3600, ""},
      {"", "", "", "week", "", 0, 0, 0, "bucket must be hour or day"},
      {"", "", "", "", "99999", 0, 0, 0, "offset must be a UTC offset in seconds"},
      {"", "", "", "", "8h", 0, 0, 0, "offset must be a UTC offset in seconds"},
      {"200", "100", "", "", "", 0, 0, 0, "until must be after since"},
      {"1", "", "", "hour", "", 0, 0, 0, "the period has too many buckets: choose a shorter period or bucket=day"},
  };
  for (const Case& c : cases) {
    Result<UsageQuery> q = UsageQueryOf(c.since, c.until, c.duration, c.bucket, c.offset, now);
    // Rows with an error text leave their wanted numbers at 0; those are not compared, because the
    // loop moves on here.
    if (!c.error.empty()) {
      ASSERT_FALSE(q.ok()) << c.since << " " << c.bucket << " " << c.offset;
      EXPECT_EQ(q.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(q.ok()) << q.error().ToString();
    EXPECT_EQ(q->since, c.want_since);
    EXPECT_EQ(q->until, c.want_until);
    EXPECT_EQ(q->bucket_seconds, c.want_bucket);
  }
}

TEST(WebLogsUsage, Route) {
  testing::TempDir dir;
  Result<std::unique_ptr<Server>> made = Server::New({.agent_name = "bot", .base_data_dir = dir.path()});
  ASSERT_TRUE(made.ok());
  Server& server = **made;
  // The events go straight into the server's own store before it starts, so the first request
  // already finds them.
  for (const event::Event& e : Fixture()) ASSERT_TRUE(server.store()->Insert(e).ok());
  Context ctx = Context::WithCancel(Context::Background());
  Status result = Ok();
  std::thread thread([&] { result = server.Start(ctx); });
  for (int i = 0; i < 200 && server.BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::string base = "http://127.0.0.1:" + std::to_string(server.BoundPort());
  auto get = [&](const std::string& path, const std::string& method = "GET") {
    http::Request req{.method = method, .url = base + path};
    req.total_timeout = 5s;
    return http::Client().Do(Context::Background(), req).value_or(http::Response{});
  };
  // Without an offset the buckets are UTC days, and this range is exactly one of them, so the
  // series has one entry.
  http::Response usage =
      get("/usage?since=" + std::to_string(kT0) + "&until=" + std::to_string(kT0 + 86400) + "&bucket=day");
  EXPECT_EQ(usage.status, 200);
  EXPECT_EQ(usage.Header("Content-Type"), "application/json; charset=utf-8");
  Result<Json> body = ParseJson(usage.body);
  ASSERT_TRUE(body.ok()) << usage.body;
  EXPECT_EQ((*body)["bucket"], "day");
  EXPECT_EQ((*body)["totals"]["total_tokens"], 223);
  EXPECT_EQ((*body)["series"].size(), 1u);
  EXPECT_EQ((*body)["tools"][0]["name"], "run_command");
  // A bad parameter is answered with 400, not replaced by the default bucket.
  EXPECT_EQ(get("/usage?bucket=minute").status, 400);
  http::Response wrong = get("/usage", "POST");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "GET");
  // Another host name (DNS rebinding) is refused as on every route.
  http::Request rebound{.url = base + "/usage"};
  rebound.headers.push_back({"Host", "evil.example:80"});
  rebound.total_timeout = 5s;
  EXPECT_EQ(http::Client().Do(Context::Background(), rebound).value_or(http::Response{}).status, 403);
  // The page has its own path, apart from the JSON served at /usage.
  EXPECT_EQ(get("/usage.html").status, 200);
  ctx.Cancel();
  thread.join();
  EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace tarnwick::eventlog
