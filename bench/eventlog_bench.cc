// The event log under load: publishes 100,000 events through the log
// server (store + live fan-out) and reports sustained events per second and
// the publisher's p99 time per event, beside bare SQLite inserts of the same
// rows in the same run; then answers /history for one day of 1,000,000 rows
// and reports the time and how much the process grew while answering.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "eventlog/server.h"
#include "http/client.h"
#include "measure.h"
#include "support/scoped.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

// Both the event log run and the bare SQLite run use this count, so their rates and percentiles
// rest on the same number of rows.
constexpr int kEvents = 100000;
constexpr int kDayRows = 1000000;

// Builds a row from i alone, so the event log and bare SQLite get identical data. For i = 13 the
// type is "llm_start" (13 % 6 = 1) and the session key "k5" (13 % 8 = 5).
event::Event Sample(int i, int64_t ts) {
  static const char* types[] = {"user_message", "llm_start", "tool_call", "tool_result", "llm_response", "done"};
  return event::Event{.type = types[i % 6],
                      .data = OrderedJson{{"text", "event number " + std::to_string(i) + std::string(120, '.')}},
                      .agent_name = "bench",
                      .agent_type = "agent",
                      .terminal_type = "web",
                      .session_key = "k" + std::to_string(i % 8),
                      .timestamp = ts};
}

// Sorts the caller's samples in place and reads the percentiles by position, so us must not be
// empty. The rate uses the wall time passed in, not the sum of the samples, so it also carries the
// time spent building events.
void Report(const char* name, std::vector<double>& us, double seconds) {
  std::sort(us.begin(), us.end());
  // Multiplying before dividing keeps the index exact: with 100,000 samples p50 is element 50,000
  // and p99 is element 99,000.
  std::printf("%-30s %8.0f events/s   per event p50 %6.1f us  p99 %7.1f us  max %8.1f us\n", name, us.size() / seconds,
              us[us.size() / 2], us[us.size() * 99 / 100], us.back());
}

// The same rows with the same settings, straight into SQLite: the floor.
void BareSqlite(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_busy_timeout(db, 5000);
  // In WAL mode with synchronous=NORMAL a commit appends to the log without syncing it each time,
  // so the loop below is not dominated by disk syncs. The index on timestamp has to be maintained
  // by each insert.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (id INTEGER PRIMARY KEY "
               "AUTOINCREMENT, type TEXT NOT NULL, data TEXT, agent_name TEXT, agent_type TEXT, terminal_type TEXT, "
               "session_key TEXT, timestamp INTEGER); CREATE INDEX i ON t (timestamp);",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // The statement is compiled once and reused, so SQL parsing is not part of the time per row.
  sqlite3_prepare_v2(db,
                     "INSERT INTO t (type, data, agent_name, agent_type, terminal_type, session_key, timestamp) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)",
                     -1, &stmt, nullptr);
  std::vector<double> us;
  us.reserve(kEvents);
  auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    // The event is built before t0: its cost shows in the overall rate but not in the time per
    // event.
    event::Event e = Sample(i, 1000 + i);
    auto t0 = Clock::now();
    std::string data = EncodeJson(e.data);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the binding does not depend
    // on how long these strings live.
    sqlite3_bind_text(stmt, 1, e.type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, data.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, e.agent_name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 4, e.agent_type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 5, e.terminal_type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 6, e.session_key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 7, e.timestamp);
    // No transaction is open, so each step is a commit of its own.
    sqlite3_step(stmt);
    // A statement must be reset before it can be bound again. Reset keeps the old bindings, which
    // does no harm because all seven are replaced for the next row.
    sqlite3_reset(stmt);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The statement goes before the connection, since sqlite3_close refuses to close while a
  // statement is still alive.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  Report("reference (bare SQLite)", us, seconds);
}

// Fills one day with rows in a few large transactions.
void FillDay(const std::string& path, int64_t day_start) {
  // Writes through a connection of its own into the file at path, where the agent_event table must
  // already exist; main passes the path of the running store.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // One transaction spans all the rows, so a million inserts cost a single commit.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO agent_event (type, data, agent_name, agent_type, terminal_type, session_key, "
                     "timestamp) VALUES (?, ?, 'bench', 'agent', 'web', 'k', ?)",
                     -1, &stmt, nullptr);
  for (int i = 0; i < kDayRows; ++i) {
    // Spreads the rows evenly over the day's 86,400 seconds, 11 or 12 to a second: row 500,000
    // falls at second 43,200 and the last row at 86,399, still inside the day. The cast comes
    // first because 999,999 * 86,400 does not fit in 32 bits.
    event::Event e = Sample(i, day_start + static_cast<int64_t>(i) * 86400 / kDayRows);
    std::string data = EncodeJson(e.data);
    sqlite3_bind_text(stmt, 1, e.type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, data.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, e.timestamp);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace

int main() {
  // Line buffering lets each figure appear as soon as it is measured, even when the output goes to
  // a pipe or file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::TempDir dir;
  Result<std::unique_ptr<eventlog::Server>> made =
      eventlog::Server::New({.agent_name = "bench", .base_data_dir = dir.path()});
  if (!made.ok()) return 1;
  eventlog::Server& server = **made;

  std::printf("%d events published through the event log (WAL), then bare SQLite in the same run\n", kEvents);
  std::vector<double> us;
  us.reserve(kEvents);
  auto start = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    event::Event e = Sample(i, 1000 + i);
    auto t0 = Clock::now();
    server.Publish(e);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // This covers the Publish calls alone; the Flush comes afterwards and is counted only in the
  // sustained figure.
  Report("event log Publish", us, std::chrono::duration<double>(Clock::now() - start).count());
  (void)server.store()->Flush();
  // Measured from the same start as the publishing, so the wait in Flush is included.
  double sustained = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-30s %8.0f events/s   (all %d committed in %.2f s)\n", "event log sustained inserts",
              kEvents / sustained, kEvents, sustained);
  BareSqlite(dir.Path("bare.db"));

  // One day of a million rows, answered by /history.
  int64_t day = 2000000000 / 86400 * 86400;
  // The day is 2,000,000,000 rounded down to a multiple of 86,400, which gives 1,999,987,200. The
  // events published earlier have timestamps from 1,000 to 100,999, so the queried range holds
  // only the rows added here.
  FillDay(server.store()->path(), day);
  Context ctx = Context::WithCancel(Context::Background());
  std::thread serving([&] { (void)server.Start(ctx); });
  while (server.BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The baseline is read once the port is bound, so starting the server does not count as growth.
  // The peak starts from the same value and can never fall below it.
  long rss_before = bench::RssKb();
  long peak = rss_before;
  std::atomic<bool> done = false;
  // Samples every 5 ms, so a shorter spike can go unseen. Only this thread writes peak while it
  // runs, and main reads it after the join, so peak needs no lock.
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, bench::RssKb());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  size_t bytes = 0;
  http::Request req{.url = "http://127.0.0.1:" + std::to_string(server.BoundPort()) +
                           "/history?since=" + std::to_string(day) + "&until=" + std::to_string(day + 86400)};
  // Client and server share this process. Counting the bytes without storing the chunks keeps the
  // answer's size out of the measured growth.
  req.on_body = [&](std::string_view chunk) {
    bytes += chunk.size();
    return true;
  };
  auto t0 = Clock::now();
  Result<http::Response> r = http::Client().Do(Context::Background(), req);
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // The flag must be set before the join, or the sampler would loop forever.
  done = true;
  sampler.join();
  std::printf("/history of %d rows: %s, %.1f MB in %.2f s (%.0f rows/s); the process grew by %.1f MB at most\n",
              kDayRows, r.ok() ? std::to_string(r->status).c_str() : "failed", bytes / 1e6, seconds, kDayRows / seconds,
              (peak - rss_before) / 1024.0);
  // Cancelling comes before the join because the thread ends only when Start returns.
  ctx.Cancel();
  serving.join();
  return 0;
}
