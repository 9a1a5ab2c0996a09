/*
 * Checks the event log from the file on disk up to HTTP: events go in through Insert, or through
 * PublishGlobal while a Server runs, and come back as JSON rows from QueryRange or /history. The
 * tests that write rows work in their own temporary directories, so ids and counts start fresh.
 * The server test runs Start on a second thread and stops it by cancelling the context. The last
 * test kills a separate writer process, then inspects its database with plain SQLite calls before
 * opening it again as a Store.
 */
#include "eventlog/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/subprocess.h"
#include "eventlog/server.h"
#include "http/client.h"
#include "support/scoped.h"
#include "support/sse_reader.h"

namespace tarnwick::eventlog {
namespace {

using namespace std::chrono_literals;

// Only type, time and data vary; the fixed agent, terminal and session values reappear in the JSON
// text compared below.
event::Event Event(const std::string& type, int64_t ts, OrderedJson data = OrderedJson{{"text", "x"}}) {
  return event::Event{.type = type,
                      .data = std::move(data),
                      .agent_name = "bot",
                      .terminal_type = "web",
                      .session_key = "k",
                      .timestamp = ts};
}

// A failed query is recorded as a test failure and then treated as an empty list. Rows are parsed
// without a check, so they must be valid JSON.
std::vector<Json> Rows(Store& store, int64_t since, int64_t until) {
  Result<std::vector<std::string>> rows = store.QueryRange(since, until);
  EXPECT_TRUE(rows.ok());
  std::vector<Json> out;
  for (const std::string& r : rows.value_or(std::vector<std::string>{})) out.push_back(*ParseJson(r));
  return out;
}

TEST(WebLogsStore, DatabaseNames) {
  struct Case {
    // Spaces become underscores, while slashes, exclamation marks and non-ASCII characters are
    // dropped: "My Agent/1" gives My_Agent1. A name with nothing left falls back to "agent", so ""
    // and "!!!" share one file name.
    std::string agent, file;
  } cases[] = {{"My Agent/1", "My_Agent1"}, {"!!!", "agent"}, {"", "agent"}, {"a-b_c", "a-b_c"}, {"日本 x", "_x"}};
  for (const Case& c : cases) EXPECT_EQ(sqlite::AgentFileName(c.agent), c.file) << c.agent;
}

TEST(WebLogsStore, AnyDirectoryNameOpensTheRightFile) {
  testing::TempDir dir;
  // The characters ?, # and % have a meaning in a SQLite file URI, so a path placed in one must
  // have them escaped.
  std::string base = dir.Path("odd?dir#with%25");
  Result<std::unique_ptr<Store>> store = Store::New(base, "My Agent/1");
  ASSERT_TRUE(store.ok()) << store.error().ToString();
  EXPECT_EQ((*store)->path(), base + "/logs/My_Agent1.db");
  ASSERT_TRUE((*store)->Insert(Event("user_message", 100)).ok());
  EXPECT_TRUE(IsRegularFile(base + "/logs/My_Agent1.db"));
  // Every conversation is in it: owner only, the write-ahead log too.
  struct stat st;
  // The store must still be open here: SQLite normally removes the -wal file when the last
  // connection closes.
  for (const char* name : {"/logs/My_Agent1.db", "/logs/My_Agent1.db-wal", "/logs"}) {
    ASSERT_EQ(::stat((base + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, std::string(name) == "/logs" ? 0700u : 0600u) << name;
  }
  // An unescaped ? would end the path early and leave a file called "odd" beside the real
  // directory.
  EXPECT_FALSE(IsRegularFile(dir.Path("odd")));
  EXPECT_FALSE(Store::New("", "a").ok());
}

TEST(WebLogsStore, RowsRangesAndWhatIsNotStored) {
  testing::TempDir dir;
  std::unique_ptr<Store> store = std::move(Store::New(dir.path(), "bot").value());
  ASSERT_TRUE(store->Insert(Event("user_message", 100)).ok());
  ASSERT_TRUE(store->Insert(Event("llm_chunk", 100)).ok());  // streamed live only
  // A default OrderedJson is null, and it must read back as null, not as an empty object.
  ASSERT_TRUE(store->Insert(Event("done", 200, OrderedJson())).ok());
  ASSERT_TRUE(store->Insert(Event("llm_start", 150)).ok());  // out of time order: rows stay in id order

  // An until of 0 means no upper end, so 1 and 0 read the whole log. A since of 0 would select the
  // last 24 hours instead.
  std::vector<Json> all = Rows(*store, 1, 0);
  ASSERT_EQ(all.size(), 3u);
  // Parsing into Json sorts the keys, so this compares names and values but not their stored
  // order.
  EXPECT_EQ(
      all[0].dump(),
      R"({"agent_name":"bot","data":{"text":"x"},"id":1,"session_key":"k","terminal_type":"web","timestamp":100,"type":"user_message"})");
  EXPECT_EQ(all[1]["type"], "done");
  EXPECT_TRUE(all[1]["data"].is_null());
  EXPECT_EQ(all[2]["type"], "llm_start");
  // The raw row keeps the event's key order with "id" first.
  EXPECT_EQ(store->QueryRange(100, 101)->at(0).substr(0, 30), R"({"id":1,"type":"user_message",)");

  // The row at 150 is excluded by the upper bound and the chunk at 100 was not stored, which
  // leaves one row.
  EXPECT_EQ(Rows(*store, 100, 150).size(), 1u);  // since <= ts < until
  EXPECT_EQ(Rows(*store, 150, 201).size(), 2u);
  EXPECT_EQ(Rows(*store, 201, 0).size(), 0u);
  EXPECT_EQ(Rows(*store, 0, 0).size(), 0u);  // since <= 0: the last 24 hours

  // Pages: a long range comes back whole, in order, in several calls.
  for (int i = 0; i < 2500; ++i) ASSERT_TRUE(store->Insert(Event("tool_call", 1000 + i)).ok());
  int calls = 0;
  std::vector<std::string> got;
  // Starting at 1000 skips the three earlier rows. Returning true lets the query go on to the next
  // page.
  ASSERT_TRUE(store
                  ->QueryRange(1000, 0,
                               [&](std::vector<std::string>& rows) {
                                 ++calls;
                                 got.insert(got.end(), rows.begin(), rows.end());
                                 return true;
                               })
                  .ok());
  EXPECT_EQ(got.size(), 2500u);
  EXPECT_GE(calls, 3);
  EXPECT_EQ((*ParseJson(got.back()))["timestamp"], 3499);
}

TEST(WebLogsHistory, RangeFromParameters) {
  const int64_t now = 1'000'000;
  // An explicit since wins over a duration, and an until of 0 leaves the range open. Values that
  // don't parse count as not given: since "x" with "90m" gives now - 5400. A bad or negative
  // duration falls back to 86400 seconds, one day.
  struct Case {
    std::string since, until, duration;
    int64_t from, to;
  } cases[] = {
      {"", "", "", now - 86400, 0},    {"", "", "2h", now - 7200, 0},   {"", "", "abc", now - 86400, 0},
      {"0", "0", "", now - 86400, 0},  {"", "500", "", 0, 500},         {"100", "500", "1h", 100, 500},
      {"x", "", "90m", now - 5400, 0}, {"", "", "-1h", now - 86400, 0}, {"", "", "1h30m", now - 5400, 0},
  };
  for (const Case& c : cases) {
    auto [from, to] = HistoryRange(c.since, c.until, c.duration, now);
    EXPECT_EQ(from, c.from) << c.since << "|" << c.until << "|" << c.duration;
    EXPECT_EQ(to, c.to) << c.since << "|" << c.until << "|" << c.duration;
  }
  EXPECT_EQ(ParseDuration("1.5s"), std::chrono::milliseconds(1500));
  EXPECT_EQ(ParseDuration("250ms"), std::chrono::milliseconds(250));
  // A number needs a unit, and days are not among the accepted ones.
  EXPECT_FALSE(ParseDuration("5"));
  EXPECT_FALSE(ParseDuration("1d"));
}

TEST(WebLogsServer, RoutesLiveStreamAndHistory) {
  testing::TempDir dir;
  Result<std::unique_ptr<Server>> made = Server::New({.agent_name = "bot", .base_data_dir = dir.path()});
  ASSERT_TRUE(made.ok());
  Server& server = **made;
  Context ctx = Context::WithCancel(Context::Background());
  // Written by the server thread and read only after join, so it needs no lock.
  Status result = Ok();
  std::thread thread([&] { result = server.Start(ctx); });
  // The port is bound on the other thread, so poll until it is known, for at most 200 * 10 ms = 2
  // seconds.
  for (int i = 0; i < 200 && server.BoundPort() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::string base = "http://127.0.0.1:" + std::to_string(server.BoundPort());
  auto get = [&](const std::string& path, const std::string& method = "GET") {
    http::Request req{.method = method, .url = base + path};
    req.total_timeout = 5s;
    return http::Client().Do(Context::Background(), req).value_or(http::Response{});
  };
  {
    testing::SseReader live(base + "/events");
    // Publishing waits for this greeting, so the stream is known to be open before the events are
    // sent.
    ASSERT_TRUE(live.WaitFor(": connected"));
    // The plain /history request below covers the last 24 hours, so the events need a current time
    // in seconds to show up in it.
    int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Every session's events arrive through the process-wide listener.
    event::PublishGlobal(Event("llm_chunk", now));
    event::PublishGlobal(Event("llm_response", now));
    ASSERT_TRUE(live.WaitFor(R"("type":"llm_response")"));
    EXPECT_TRUE(live.WaitFor(R"("type":"llm_chunk")"));
  }
  http::Response history = get("/history");
  EXPECT_EQ(history.status, 200);
  EXPECT_EQ(history.Header("Content-Type"), "application/json; charset=utf-8");
  Result<Json> rows = ParseJson(history.body);
  ASSERT_TRUE(rows.ok()) << history.body;
  ASSERT_EQ(rows->size(), 1u);  // the chunk was streamed, not stored
  EXPECT_EQ((*rows)[0]["type"], "llm_response");
  // A range without rows is still a JSON array, not null or an empty body.
  EXPECT_EQ(get("/history?since=1&until=2").body, "[]\n");

  http::Response wrong = get("/history", "POST");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.Header("Allow"), "GET");
  EXPECT_EQ(get("/events", "DELETE").Header("Allow"), "GET");
  http::Response page = get("/");
  EXPECT_NE(page.body.find("Bot <span data-i18n=\"logs.title\">"), std::string::npos);
  EXPECT_EQ(get("/nosuch").status, 404);
  // Cancelling the context makes Start return, which join waits for; a requested stop must count
  // as success.
  ctx.Cancel();
  thread.join();
  EXPECT_TRUE(result.ok());
}

}  // namespace
}  // namespace tarnwick::eventlog

namespace tarnwick::eventlog {
namespace {

TEST(WebLogsStore, AKillDuringHeavyLoggingLosesNothingCommitted) {
  testing::TempDir dir;
  Result<Child> writer = Child::Spawn({.argv = {TW_LOG_WRITER, dir.path()}, .err = Stdio::kInherit});
  ASSERT_TRUE(writer.ok());
  LineReader out(writer->stdout_fd().get());
  long committed = 0;
  // The 30 second limit covers the whole loop, so a writer that stalls fails the test instead of
  // hanging it.
  Context ctx = Context::WithTimeout(Context::Background(), 30s);
  while (committed < 20000) {
    Result<std::optional<std::string>> line = out.ReadLine(ctx);
    ASSERT_TRUE(line.ok() && line->has_value());
    committed = std::atol((*line)->c_str());
  }
  ::kill(writer->pid(), SIGKILL);  // mid-insert, as likely as not
  (void)writer->Wait();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(sqlite::FileUri(dir.path() + "/logs/writer.db").c_str(), &db), SQLITE_OK);
  // Returns the first column of the first row as text. The value is copied before finalize,
  // because SQLite frees the column's memory with the statement.
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    std::string value(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    return value;
  };
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  // More rows than reported are fine: the writer may have committed some between its last line
  // read here and the kill. Fewer would mean that a reported commit was lost.
  EXPECT_GE(std::atol(scalar("SELECT count(*) FROM agent_event").c_str()), committed);
  sqlite3_close(db);
  // And the log goes on where it stopped.
  Result<std::unique_ptr<Store>> again = Store::New(dir.path(), "writer");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->Insert(Event("done", 5)).ok());
}

}  // namespace
}  // namespace tarnwick::eventlog
