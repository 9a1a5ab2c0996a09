/*
 * Keeps session events in one SQLite database and answers history and usage queries from it.
 * Insert puts rows on a bounded queue; a single writer thread takes them off in batches and
 * commits each batch, the raw event rows together with the usage rows derived from them, in one
 * transaction. Two mutexes divide the work: queue_mu_ guards the queue and its counters, mu_ the
 * database handle and the deriver, and the writer lets go of the first before it takes the second.
 * Both kinds of query call Flush first, so they see the rows queued before them. New must finish
 * the schema and the usage migration before it starts the writer.
 */
#include "eventlog/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>

#include "base/file.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace tarnwick::eventlog {

namespace {

// Bounds both the rows QueryRange holds in memory and the time it keeps mu_ locked. The SQL LIMIT
// and the test for the last page must use this same value.
constexpr int kPageRows = 1000;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One row as its history JSON: "id", then the event's keys in their order.
// The stored data text is embedded as JSON; text that is not valid JSON
// (possible only from a fallback encoding) is returned as a JSON string.
std::string RowJson(sqlite3_stmt* stmt) {
  // Reads columns by position: the SELECT in QueryRange must keep the order id, type, data,
  // agent_name, agent_type, terminal_type, session_key, timestamp (0 to 7).
  event::Event e;
  e.type = sqlite::ColumnText(stmt, 1);
  std::string data = sqlite::ColumnText(stmt, 2);
  e.agent_name = sqlite::ColumnText(stmt, 3);
  e.agent_type = sqlite::ColumnText(stmt, 4);
  e.terminal_type = sqlite::ColumnText(stmt, 5);
  e.session_key = sqlite::ColumnText(stmt, 6);
  e.timestamp = sqlite3_column_int64(stmt, 7);
  if (!data.empty()) {
    // The false argument turns off exceptions: bad text gives a discarded value, which the next
    // line replaces with the raw text as a JSON string, so one odd row does not end the whole
    // answer.
    e.data = OrderedJson::parse(data, nullptr, false);
    if (e.data.is_discarded()) e.data = OrderedJson(data);
  }
  // An ordered object keeps insertion order, so setting id before the copy below is what puts it
  // first.
  OrderedJson row = OrderedJson::object();
  row["id"] = sqlite3_column_int64(stmt, 0);
  OrderedJson event = e.ToJson();
  for (auto& [key, value] : event.items()) row[key] = std::move(value);
  return EncodeJson(row);
}

}  // namespace

// Builds the store in the order its parts depend on: directory, database, event table, insert
// statement, usage tables, writer thread. An early return destroys the half-built store, whose
// writer_ is not joinable yet, so the destructor has no thread to wait for.
Result<std::unique_ptr<Store>> Store::New(const std::string& base_data_dir, const std::string& agent_name) {
  if (base_data_dir.empty()) return Error("weblogs store: base data dir is empty");
  std::string dir = base_data_dir + "/logs";
  Status made = MakeDirs(dir, kPrivateDirMode);
  if (!made.ok()) return std::move(made).error().Wrap("weblogs store: create logs dir " + dir);
  std::unique_ptr<Store> store(new Store());  // the constructor is private
  store->path_ = dir + "/" + sqlite::AgentFileName(agent_name) + ".db";
  // It holds every conversation, so it is private to the owner.
  Result<sqlite::Db> db = sqlite::OpenPrivate(store->path_);
  if (!db.ok()) return std::move(db).error().Wrap("weblogs store: open " + store->path_);
  store->db_ = std::move(db).value();
  sqlite3* raw = store->db_.get();
  // AUTOINCREMENT makes a new id greater than any id used before, even after rows were deleted.
  // QueryRange relies on this: rows added while it pages get ids above the last one it noted.
  const char* table =
      "CREATE TABLE IF NOT EXISTS agent_event ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, type TEXT NOT NULL, data TEXT, agent_name TEXT, agent_type TEXT, "
      "terminal_type TEXT, session_key TEXT, timestamp INTEGER);";
  if (sqlite3_exec(raw, table, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Error(sqlite::SqliteError(raw, "weblogs store: create table"));
  }
  // Lets QueryRange find the id bounds of a time range without reading the whole table.
  const char* index = "CREATE INDEX IF NOT EXISTS idx_agent_event_timestamp ON agent_event (timestamp);";
  if (sqlite3_exec(raw, index, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Error(sqlite::SqliteError(raw, "weblogs store: create index"));
  }
  const char* insert =
      "INSERT INTO agent_event (type, data, agent_name, agent_type, terminal_type, session_key, timestamp) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  // Prepared once and reused for each row by InsertBatch. The table must exist by now, since
  // SQLite resolves its name while preparing.
  Result<sqlite::Stmt> prepared = sqlite::Prepare(raw, insert);
  if (!prepared.ok()) return std::move(prepared).error().Wrap("weblogs store: open " + store->path_);
  store->insert_ = std::move(prepared).value();
  // Runs before the thread exists because it uses the database and deriver_ without taking mu_.
  Status migrated = store->MigrateUsage();
  if (!migrated.ok()) return std::move(migrated).error().Wrap("weblogs store: open " + store->path_);
  logger::Info("Web logs store: opened {}", store->path_);
  // The thread captures the raw pointer, not the unique_ptr. The Store object stays at the same
  // heap address when ownership moves to the caller, so the pointer holds until the destructor
  // joins the thread.
  store->writer_ = std::thread([s = store.get()] { s->WriteLoop(); });
  return store;
}

// The join has to happen here in the body: members are destroyed after it, and the writer still
// uses the statements and the database until its loop returns.
Store::~Store() {
  if (writer_.joinable()) {
    {
      // The flag is set under the lock so that the writer cannot test it, find it false and then
      // miss the notification before it starts to wait.
      std::lock_guard lock(queue_mu_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    writer_.join();  // commits what is queued first
  }
}

// Runs on the writer thread until the store is stopping and the queue is empty. With 2500 rows
// waiting and no new ones it commits batches of 1000, 1000 and 500.
void Store::WriteLoop() {
  constexpr size_t kBatch = 1000;
  std::vector<Row> batch;
  std::unique_lock lock(queue_mu_);
  for (;;) {
    queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    // An empty queue here means the wait ended because of stopping_. If rows remain, the loop goes
    // on and writes them first, which is how closing keeps what was queued.
    if (queue_.empty()) return;
    while (!queue_.empty() && batch.size() < kBatch) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // The queue lock is released for the database work, so Insert can add rows during a slow
    // commit.
    lock.unlock();
    queue_cv_.notify_all();  // room for a waiting Insert
    Status written = InsertBatch(batch);
    if (!written.ok()) logger::Warning("Web logs store: {}", written.error());
    lock.lock();
    // Counts rows handled, whether or not they were stored. If a failed batch were left out, Flush
    // would wait for a count that is never reached.
    committed_ += batch.size();
    if (!written.ok()) last_error_ = std::move(written).error();
    batch.clear();
    queue_cv_.notify_all();
  }
}

// Writes one batch in a single transaction and returns the first row error, or the commit error if
// the commit fails. A failing row does not stop the batch: the rows after it are still tried and
// the transaction is still committed. If BEGIN fails, nothing is written.
Status Store::InsertBatch(std::vector<Row>& rows) {
  std::lock_guard lock(mu_);
  if (sqlite3_exec(db_.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Error(sqlite::SqliteError(db_.get(), "weblogs store: insert"));
  }
  Status status = Ok();
  for (const Row& r : rows) {
    sqlite3_stmt* s = insert_.get();
    // SQLITE_STATIC means SQLite does not copy the text, so the strings must stay unchanged until
    // the step is done. They do: rows outlives the loop, and the bindings are cleared before the
    // next row.
    sqlite3_bind_text(s, 1, r.type.data(), static_cast<int>(r.type.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 2, r.data.data(), static_cast<int>(r.data.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 3, r.agent_name.data(), static_cast<int>(r.agent_name.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 4, r.agent_type.data(), static_cast<int>(r.agent_type.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 5, r.terminal_type.data(), static_cast<int>(r.terminal_type.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 6, r.session_key.data(), static_cast<int>(r.session_key.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 7, r.timestamp);
    int rc = sqlite3_step(s);
    // Reset makes the statement usable for the next row. It does not drop the bound values, so the
    // bindings, which point into this row, are cleared separately.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE && status.ok()) status = Error(sqlite::SqliteError(db_.get(), "weblogs store: insert"));
    Status usage = InsertUsage(r.usage);
    if (!usage.ok() && status.ok()) status = std::move(usage);
  }
  if (sqlite3_exec(db_.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    status = Error(sqlite::SqliteError(db_.get(), "weblogs store: insert"));
    // Ends the transaction that a failed COMMIT can leave open; otherwise the next BEGIN on this
    // connection would fail too. The batch is lost as a whole.
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return status;
}

// Takes the queue count at the time of the call as its target, so rows queued later do not prolong
// the wait. With queued_ at 12 and committed_ at 8 it returns once committed_ reaches 12. Counting
// is enough because one writer takes the rows in queue order.
Status Store::Flush() {
  std::unique_lock lock(queue_mu_);
  uint64_t target = queued_;
  queue_cv_.wait(lock, [&] { return committed_ >= target; });
  // Hands the stored error out once and clears it, so the next Flush reports only a newer one.
  if (last_error_) return *std::exchange(last_error_, std::nullopt);
  return Ok();
}

// Returns Ok once the row is queued; an error while writing it shows up later, through the log and
// Flush. The row, with its JSON text and usage part, is built before the lock is taken, so
// encoding a large event does not hold up other threads.
Status Store::Insert(const event::Event& event) {
  if (event.type == event::EventType::kLLMChunk) return Ok();
  Row row{event.type,          event.data.is_null() ? std::string() : EncodeJson(event.data),
          event.agent_name,    event.agent_type,
          event.terminal_type, event.session_key,
          event.timestamp,     UsageEventOf(event)};
  std::unique_lock lock(queue_mu_);
  // With 9999 rows waiting the call goes on at once; with 10000 it blocks until the writer takes a
  // batch. Stopping also ends the wait, and the row is then refused.
  queue_cv_.wait(lock, [&] { return queue_.size() < kMaxQueued || stopping_; });
  if (stopping_) return Error("weblogs store: insert: the store is closed");
  queue_.push_back(std::move(row));
  ++queued_;
  lock.unlock();
  queue_cv_.notify_all();
  return Ok();
}

// Creates the usage tables, prepares their insert statements on each open, and replays the stored
// events when user_version is below 1. The caller must be the sole user of the store, as no lock
// is taken.
Status Store::MigrateUsage() {
  sqlite3* db = db_.get();
  const char* tables =
      "CREATE TABLE IF NOT EXISTS usage_turn (id INTEGER PRIMARY KEY, timestamp INTEGER NOT NULL, "
      "source TEXT NOT NULL, agent_name TEXT, agent_type TEXT, terminal_type TEXT, session_key TEXT, chat_id TEXT, "
      "model TEXT, trigger TEXT, prompt_tokens INTEGER, completion_tokens INTEGER, total_tokens INTEGER, "
      "model_calls INTEGER, tool_calls INTEGER, failures INTEGER);"
      "CREATE INDEX IF NOT EXISTS idx_usage_turn_timestamp ON usage_turn (timestamp);"
      "CREATE TABLE IF NOT EXISTS usage_tool (id INTEGER PRIMARY KEY, timestamp INTEGER NOT NULL, "
      "tool TEXT NOT NULL, calls INTEGER, failures INTEGER);"
      "CREATE INDEX IF NOT EXISTS idx_usage_tool_timestamp ON usage_tool (timestamp);";
  auto exec = [db](const char* sql, const char* what) -> Status {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Error(sqlite::SqliteError(db, what));
    return Ok();
  };
  // IMMEDIATE takes the write lock at the start, so the version read below cannot be changed by
  // another connection before this transaction ends.
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Error(sqlite::SqliteError(db, "migrate usage"));
  }
  // Everything below is one transaction: an interrupted migration leaves
  // the database as it was, and the next open runs it again.
  auto fail = [db](Status s) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return s;
  };
  // SQLite gives 0 for a database where user_version was never set, so both a new database and one
  // from before the usage tables enter the replay below.
  int64_t version = 0;
  {
    Result<sqlite::Stmt> stmt = sqlite::Prepare(db, "PRAGMA user_version");
    if (!stmt.ok()) return fail(std::move(stmt).error().Wrap("migrate usage"));
    if (sqlite3_step(stmt->get()) == SQLITE_ROW) version = sqlite3_column_int64(stmt->get(), 0);
  }
  Status made = exec(tables, "create usage tables");
  if (!made.ok()) return fail(std::move(made));
  const char* turn =
      "INSERT INTO usage_turn (timestamp, source, agent_name, agent_type, terminal_type, session_key, chat_id, model, "
      "trigger, prompt_tokens, completion_tokens, total_tokens, model_calls, tool_calls, failures) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
  Result<sqlite::Stmt> insert_turn = sqlite::Prepare(db, turn);
  if (!insert_turn.ok()) return fail(std::move(insert_turn).error());
  // Must be set before the replay, because InsertUsage writes through insert_turn_ and
  // insert_tool_.
  insert_turn_ = std::move(insert_turn).value();
  Result<sqlite::Stmt> insert_tool =
      sqlite::Prepare(db, "INSERT INTO usage_tool (timestamp, tool, calls, failures) VALUES (?, ?, ?, ?)");
  if (!insert_tool.ok()) return fail(std::move(insert_tool).error());
  insert_tool_ = std::move(insert_tool).value();
  if (version < 1) {
    // Only the fields usage needs are taken out of each row's data (SQLite
    // reads the JSON; a row whose data is not JSON gives nulls).
    const char* events =
        "SELECT type, agent_name, agent_type, terminal_type, session_key, timestamp, "
        "CASE WHEN json_valid(data) THEN json_extract(data, '$.chat_id', '$.model', '$.trigger', '$.name', "
        "'$.is_error', '$.prompt_tokens', '$.completion_tokens', '$.total_tokens', '$.model_calls', '$.tool_calls', "
        "'$.failures') END FROM agent_event WHERE type IN ('llm_start', 'llm_response', 'tool_call', 'tool_result', "
        "'error', 'done') ORDER BY id";
    // Names the values json_extract returns, in the order of its paths. Given several paths it
    // returns one JSON array, so index 0 is chat_id and index 10 is failures; a change to one list
    // needs the same change in the other.
    static constexpr const char* kFields[] = {"chat_id",     "model",         "trigger",           "name",
                                              "is_error",    "prompt_tokens", "completion_tokens", "total_tokens",
                                              "model_calls", "tool_calls",    "failures"};
    Result<sqlite::Stmt> stmt = sqlite::Prepare(db, events);
    if (!stmt.ok()) return fail(std::move(stmt).error().Wrap("migrate usage"));
    // About 3 s for a million events: say why the start waits (a new
    // database has nothing to count).
    if (sqlite3_exec(
            db, "SELECT 1 FROM agent_event LIMIT 1", [](void*, int, char**, char**) { return 1; }, nullptr, nullptr) ==
        SQLITE_ABORT) {
      // The callback returns 1 on the first row, which makes sqlite3_exec give SQLITE_ABORT. On an
      // empty table the callback is not called and the message is left out.
      logger::Info("Web logs store: counting the usage of the stored events (once)...");
    }
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
      sqlite3_stmt* s = stmt->get();
      event::Event e{.type = sqlite::ColumnText(s, 0),
                     .agent_name = sqlite::ColumnText(s, 1),
                     .agent_type = sqlite::ColumnText(s, 2),
                     .terminal_type = sqlite::ColumnText(s, 3),
                     .session_key = sqlite::ColumnText(s, 4),
                     .timestamp = sqlite3_column_int64(s, 5)};
      OrderedJson values = OrderedJson::parse(sqlite::ColumnText(s, 6), nullptr, false);
      // A row whose data was not valid JSON yields no such array, so its event goes on with no
      // data instead of stopping the migration.
      if (values.is_array() && values.size() == std::size(kFields)) {
        e.data = OrderedJson::object();
        for (size_t i = 0; i < std::size(kFields); ++i) {
          // A path missing from the JSON comes back as null. Leaving the key out makes the rebuilt
          // event look like the stored one, where it was absent too.
          if (!values[i].is_null()) e.data[kFields[i]] = std::move(values[i]);
        }
      }
      // Stored events go through the same deriver_ as live ones, and in id order, so the deriver
      // sees them in the order they were written.
      Status inserted = InsertUsage(UsageEventOf(e));
      if (!inserted.ok()) return fail(std::move(inserted));
    }
    if (rc != SQLITE_DONE) return fail(Error(sqlite::SqliteError(db, "migrate usage: read events")));
    // The version is part of the database file and belongs to the transaction: it is saved
    // together with the replayed rows or not at all, so no event is counted twice.
    Status set = exec("PRAGMA user_version = 1", "migrate usage");
    if (!set.ok()) return fail(std::move(set));
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(Error(sqlite::SqliteError(db, "migrate usage: commit")));
  }
  return Ok();
}

// Passes one event to the deriver and stores the turn and tool records it gives, possibly none. It
// needs an open transaction and exclusive use of the database: InsertBatch provides mu_,
// MigrateUsage runs before the writer. The first failing record ends the call, leaving the later
// ones unwritten.
Status Store::InsertUsage(const UsageEvent& event) {
  std::vector<TurnRecord> turns;
  std::vector<ToolRecord> tools;
  deriver_.Add(event, turns, tools);
  for (const TurnRecord& t : turns) {
    sqlite3_stmt* s = insert_turn_.get();
    sqlite3_bind_int64(s, 1, t.timestamp);
    sqlite::BindText(s, 2, t.source);
    sqlite::BindText(s, 3, t.agent_name);
    sqlite::BindText(s, 4, t.agent_type);
    sqlite::BindText(s, 5, t.terminal_type);
    sqlite::BindText(s, 6, t.session_key);
    sqlite::BindText(s, 7, t.chat_id);
    sqlite::BindText(s, 8, t.model);
    sqlite::BindText(s, 9, t.trigger);
    sqlite3_bind_int64(s, 10, t.counts.prompt_tokens);
    sqlite3_bind_int64(s, 11, t.counts.completion_tokens);
    sqlite3_bind_int64(s, 12, t.counts.total_tokens);
    sqlite3_bind_int64(s, 13, t.counts.model_calls);
    sqlite3_bind_int64(s, 14, t.counts.tool_calls);
    sqlite3_bind_int64(s, 15, t.counts.failures);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) return Error(sqlite::SqliteError(db_.get(), "weblogs store: insert usage"));
  }
  for (const ToolRecord& t : tools) {
    sqlite3_stmt* s = insert_tool_.get();
    sqlite3_bind_int64(s, 1, t.timestamp);
    sqlite::BindText(s, 2, t.tool);
    sqlite3_bind_int64(s, 3, t.calls);
    sqlite3_bind_int64(s, 4, t.failures);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE) return Error(sqlite::SqliteError(db_.get(), "weblogs store: insert usage"));
  }
  return Ok();
}

// Fills the report with up to four grouped queries: totals and time series, top conversations, top
// tools and, when prices are given, costs. The conversations must be read before the costs, which
// are added to the entries already in the list.
Result<UsageReport> Store::QueryUsage(const UsageQuery& query) {
  (void)Flush();  // a failed insert was reported when it failed
  UsageReport report = EmptyUsageReport(query);
  // The bucket number of the start of the range; subtracting it from a row's bucket gives the
  // index into report.series.
  const int64_t first = BucketNumber(query, query.since);
  auto add = [](UsageTotals& to, const UsageTotals& t) {
    to.turns += t.turns;
    to.counts.prompt_tokens += t.counts.prompt_tokens;
    to.counts.completion_tokens += t.counts.completion_tokens;
    to.counts.total_tokens += t.counts.total_tokens;
    to.counts.model_calls += t.counts.model_calls;
    to.counts.tool_calls += t.counts.tool_calls;
    to.counts.failures += t.counts.failures;
  };
  // Columns first..first+6: count and the sums, in UsageTotals order.
  auto totals_at = [](sqlite3_stmt* s, int first) {
    return UsageTotals{.turns = sqlite3_column_int64(s, first),
                       .counts = {.prompt_tokens = sqlite3_column_int64(s, first + 1),
                                  .completion_tokens = sqlite3_column_int64(s, first + 2),
                                  .total_tokens = sqlite3_column_int64(s, first + 3),
                                  .model_calls = sqlite3_column_int64(s, first + 4),
                                  .tool_calls = sqlite3_column_int64(s, first + 5),
                                  .failures = sqlite3_column_int64(s, first + 6)}};
  };
  // total() gives 0.0 when there are no values, where sum() would give NULL, and it does not fail
  // on integer overflow. Its result is floating point; sqlite3_column_int64 turns it back into an
  // integer.
  constexpr const char* kSums =
      "count(*), total(prompt_tokens), total(completion_tokens), total(total_tokens), total(model_calls), "
      "total(tool_calls), total(failures)";
  // Held over all the queries, so the writer cannot commit a batch between them and the parts of
  // the report agree. Insert can still queue rows meanwhile.
  std::lock_guard lock(mu_);
  sqlite3* db = db_.get();
  // Prepares the statement, lets bind set its parameters and calls row for each result. The loop
  // also ends on an error, so the last code is checked to tell a complete result from a broken
  // one.
  auto run = [&](const std::string& sql, auto&& bind, auto&& row) -> Status {
    Result<sqlite::Stmt> stmt = sqlite::Prepare(db, sql);
    if (!stmt.ok()) return std::move(stmt).error().Wrap("weblogs store: usage");
    bind(stmt->get());
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) row(stmt->get());
    if (rc != SQLITE_DONE) return Error(sqlite::SqliteError(db, "weblogs store: usage"));
    return Ok();
  };
  auto bind_range = [&](sqlite3_stmt* s, int first) {
    sqlite3_bind_int64(s, first, query.since);
    sqlite3_bind_int64(s, first + 1, query.until);
  };
  TRY(run(
      // SQLite's division truncates, BucketNumber's floors: the same for the
      // times after 1970 that turns have.
      std::string("SELECT (timestamp + ?) / ? AS bucket, source, ") + kSums +
          " FROM usage_turn WHERE timestamp >= ? AND timestamp < ? GROUP BY bucket, source",
      [&](sqlite3_stmt* s) {
        // The offset moves bucket borders to the client's local time. With offset 3600 and buckets
        // of 86400, timestamp 82799 gives 86399 / 86400 = 0 and 82800 gives 86400 / 86400 = 1, so
        // the new day starts at local midnight.
        sqlite3_bind_int64(s, 1, query.offset_seconds);
        // At least 1, because SQLite gives NULL for a division by zero and all rows would fall
        // into one bucket.
        sqlite3_bind_int64(s, 2, std::max<int64_t>(query.bucket_seconds, 1));
        bind_range(s, 3);
      },
      [&](sqlite3_stmt* s) {
        int64_t i = sqlite3_column_int64(s, 0) - first;
        std::string source = sqlite::ColumnText(s, 1);
        UsageTotals t = totals_at(s, 2);
        // Added before the index check, so a row whose bucket has no place in the series still
        // counts in the totals.
        add(report.totals, t);
        report.tokens_by_source[source] += t.counts.total_tokens;
        if (i < 0 || i >= static_cast<int64_t>(report.series.size())) return;
        add(report.series[i].totals, t);
        report.series[i].tokens_by_source[source] += t.counts.total_tokens;
      }));
  // The latest turn's chat id comes with max(timestamp): SQLite takes bare
  // columns from the row that gave the maximum.
  TRY(run(
      std::string("SELECT agent_name, agent_type, terminal_type, session_key, max(timestamp), chat_id, ") + kSums +
          " FROM usage_turn WHERE timestamp >= ? AND timestamp < ? "
          "GROUP BY agent_name, agent_type, terminal_type, session_key "
          "ORDER BY total(total_tokens) DESC, max(timestamp) DESC LIMIT ?",
      [&](sqlite3_stmt* s) {
        bind_range(s, 1);
        sqlite3_bind_int(s, 3, query.top);
      },
      [&](sqlite3_stmt* s) {
        report.conversations.push_back({.agent_name = sqlite::ColumnText(s, 0),
                                        .agent_type = sqlite::ColumnText(s, 1),
                                        .terminal_type = sqlite::ColumnText(s, 2),
                                        .session_key = sqlite::ColumnText(s, 3),
                                        .chat_id = sqlite::ColumnText(s, 5),
                                        .last = sqlite3_column_int64(s, 4),
                                        .totals = totals_at(s, 6)});
      }));
  // The tool name is the last sort key, so tools with equal counts keep the same order, and the
  // same ones pass the limit, from one call to the next.
  TRY(run(
      "SELECT tool, total(calls), total(failures) FROM usage_tool WHERE timestamp >= ? AND timestamp < ? "
      "GROUP BY tool ORDER BY total(calls) DESC, total(failures) DESC, tool LIMIT ?",
      [&](sqlite3_stmt* s) {
        bind_range(s, 1);
        sqlite3_bind_int(s, 3, query.top);
      },
      [&](sqlite3_stmt* s) {
        report.tools.push_back({.tool = sqlite::ColumnText(s, 0),
                                .calls = sqlite3_column_int64(s, 1),
                                .failures = sqlite3_column_int64(s, 2)});
      }));
  if (query.prices.empty()) return report;
  // Costs: the tokens of each model, by bucket and conversation.
  std::set<std::string> unpriced;
  TRY(run(
      "SELECT (timestamp + ?) / ? AS bucket, agent_name, agent_type, terminal_type, session_key, model, "
      "total(prompt_tokens), total(completion_tokens) FROM usage_turn WHERE timestamp >= ? AND timestamp < ? "
      "GROUP BY bucket, agent_name, agent_type, terminal_type, session_key, model",
      [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, query.offset_seconds);
        sqlite3_bind_int64(s, 2, std::max<int64_t>(query.bucket_seconds, 1));
        bind_range(s, 3);
      },
      [&](sqlite3_stmt* s) {
        std::string model = sqlite::ColumnText(s, 5);
        auto price = query.prices.find(model);
        // Tokens of a model without a price add nothing to the costs; the model is reported once,
        // however many groups it appears in.
        if (price == query.prices.end()) {
          unpriced.insert(model);
          return;
        }
        double cost = TokenCost(price->second, sqlite3_column_int64(s, 6), sqlite3_column_int64(s, 7));
        report.totals.cost += cost;
        int64_t i = sqlite3_column_int64(s, 0) - first;
        if (i >= 0 && i < static_cast<int64_t>(report.series.size())) report.series[i].totals.cost += cost;
        // The list holds just the top conversations, so the cost of any other one goes into the
        // totals and the series alone. The four compared fields are those the list was grouped by,
        // so at most one entry matches.
        for (ConversationUsage& c : report.conversations) {
          if (c.agent_name == sqlite::ColumnText(s, 1) && c.agent_type == sqlite::ColumnText(s, 2) &&
              c.terminal_type == sqlite::ColumnText(s, 3) && c.session_key == sqlite::ColumnText(s, 4)) {
            c.totals.cost += cost;
          }
        }
      }));
  report.unpriced_models.assign(unpriced.begin(), unpriced.end());
  return report;
}

// Pages by id, not by row offset: each page starts after the last id read, so its cost does not
// grow with the rows already sent. The upper id is fixed at the start, so the answer ends even
// while new events keep arriving.
Status Store::QueryRange(int64_t since, int64_t until,
                         const std::function<bool(std::vector<std::string>& rows)>& emit) {
  (void)Flush();  // a failed insert was reported when it failed
  if (since <= 0) since = NowUnix() - 24 * 3600;
  std::string range = "timestamp >= ?";
  if (until > 0) range += " AND timestamp < ?";
  // Binds the range; the index of the next parameter.
  auto bind_range = [&](sqlite3_stmt* stmt) {
    // Without until the placeholders are since, next, last (1 to 3); with it they are since,
    // until, next, last (1 to 4). The returned 2 or 3 is where next goes.
    sqlite3_bind_int64(stmt, 1, since);
    if (until > 0) sqlite3_bind_int64(stmt, 2, until);
    return until > 0 ? 3 : 2;
  };
  // The range's first and last ids come from the time stamp index; the rows
  // are then read in id order a page at a time (the lock is held for one
  // page only, so inserts go on while a long answer is written).
  int64_t first = 0, last = -1;
  {
    std::lock_guard lock(mu_);
    sqlite3_stmt* stmt = nullptr;
    std::string sql = "SELECT min(id), max(id) FROM agent_event WHERE " + range;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      return Error(sqlite::SqliteError(db_.get(), "weblogs store: query"));
    }
    bind_range(stmt);
    int rc = sqlite3_step(stmt);
    // An aggregate query returns a row even when nothing matches, with NULL in both columns;
    // reading those as integers would give 0.
    if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
      first = sqlite3_column_int64(stmt, 0);
      last = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ROW) return Error(sqlite::SqliteError(db_.get(), "weblogs store: query"));
  }
  // The unary plus keeps SQLite from using the timestamp index, so it walks the ids directly and
  // needs no sort. The time test is still needed because ids and times can disagree: with since
  // 100 and ids 5, 6, 7 at times 100, 90, 110, the bounds are 5 and 7 but row 6 must be left out.
  std::string page_sql =
      "SELECT id, type, data, agent_name, agent_type, terminal_type, session_key, timestamp FROM agent_event "
      "WHERE +" +
      range.substr(0, range.find(" AND")) + (until > 0 ? " AND +timestamp < ?" : "") +
      " AND id >= ? AND id <= ? ORDER BY id ASC LIMIT " + std::to_string(kPageRows);
  std::vector<std::string> rows;
  int64_t next = first;
  while (next <= last) {
    rows.clear();
    {
      std::lock_guard lock(mu_);
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db_.get(), page_sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        return Error(sqlite::SqliteError(db_.get(), "weblogs store: query"));
      }
      int n = bind_range(stmt);
      sqlite3_bind_int64(stmt, n, next);
      sqlite3_bind_int64(stmt, n + 1, last);
      int rc;
      int scanned = 0;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        rows.push_back(RowJson(stmt));
        // The next page starts just past this id, so gaps between ids do no harm.
        next = sqlite3_column_int64(stmt, 0) + 1;
        ++scanned;
      }
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return Error(sqlite::SqliteError(db_.get(), "weblogs store: scan"));
      // With 2500 matching rows the pages hold 1000, 1000 and 500, and the short one ends the
      // loop. With exactly 2000, the second page is full but ends at last, so next is already past
      // it and no empty page is read.
      if (scanned < kPageRows) next = last + 1;  // nothing more in the range
    }
    // Runs after mu_ is released, so a slow reader does not block the writer. A false from emit is
    // a normal stop, not an error.
    if (!rows.empty() && !emit(rows)) return Ok();
  }
  return Ok();
}

// Moves the strings out of each page, which is allowed because the paging loop clears rows before
// filling it again. The whole answer is held in memory, and an error drops the part already
// collected.
Result<std::vector<std::string>> Store::QueryRange(int64_t since, int64_t until) {
  std::vector<std::string> all;
  Status s = QueryRange(since, until, [&](std::vector<std::string>& rows) {
    for (std::string& r : rows) all.push_back(std::move(r));
    return true;
  });
  if (!s.ok()) return std::move(s).error();
  return all;
}

}  // namespace tarnwick::eventlog
